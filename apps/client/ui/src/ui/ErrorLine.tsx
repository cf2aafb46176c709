import type { Ref } from "react";

// A failure sentence, shown only when there is one. `ref` reaches the line, so that a screen can bring a
// refusal into view when it appears far from the control that caused it.
export function ErrorLine({ text, className, ref }: { text: string; className?: string; ref?: Ref<HTMLParagraphElement> }) {
  if (!text) return null;
  return (
    <p ref={ref} className={className ? `error ${className}` : "error"} role="alert">
      {text}
    </p>
  );
}
