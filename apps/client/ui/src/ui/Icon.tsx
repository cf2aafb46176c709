import sprite from "../generated/sprite.svg";

export type IconId =
  | "server" | "lock-keyhole" | "terminal" | "file-code" | "search" | "folder" | "x" | "key-round"
  | "chevron-right" | "panel-left" | "download" | "upload" | "refresh-cw" | "settings-2" | "plus"
  | "circle-alert" | "shield-check" | "lock" | "chevron-down" | "check" | "cloud" | "bot" | "sparkles"
  | "network" | "library" | "folder-plus" | "zap" | "arrow-left-right" | "ellipsis" | "columns-2" | "copy"
  | "house";

export function Icon({ id, size = 18, className }: { id: IconId; size?: number; className?: string }) {
  return (
    <svg
      className={className ? `tv-icon ${className}` : "tv-icon"}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      aria-hidden="true"
      focusable="false"
    >
      <use href={`${sprite}#${id}`} />
    </svg>
  );
}
