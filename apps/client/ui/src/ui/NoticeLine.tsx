// A sentence about what just happened, shown only when there is one.
export function NoticeLine({ text, className }: { text: string; className: string }) {
  if (!text) return null;
  return (
    <p className={className} role="status">
      {text}
    </p>
  );
}
