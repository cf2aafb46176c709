// A failure sentence, shown only when there is one.
export function ErrorLine({ text, className }: { text: string; className?: string }) {
  if (!text) return null;
  return (
    <p className={className ? `error ${className}` : "error"} role="alert">
      {text}
    </p>
  );
}
