import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";
import { Icon, type IconId } from "./Icon";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "primary" | "secondary" | "ghost" | "danger";
  size?: "small" | "medium" | "large";
  busy?: boolean;
  icon?: IconId;
  children?: ReactNode;
  ref?: Ref<HTMLButtonElement>;
}

export function Button({
  variant = "secondary",
  size = "medium",
  busy = false,
  icon,
  disabled,
  className,
  children,
  type = "button",
  ...rest
}: ButtonProps) {
  const classes = ["tv-button", `tv-button--${variant}`, `tv-button--${size}`, className].filter(Boolean).join(" ");
  return (
    <button {...rest} type={type} className={classes} disabled={disabled || busy} aria-busy={busy || undefined}>
      {busy ? <span className="tv-spinner" aria-hidden="true" /> : icon ? <Icon id={icon} /> : null}
      {children}
    </button>
  );
}
