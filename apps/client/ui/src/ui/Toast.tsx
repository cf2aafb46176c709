// A sentence about something that finished after its dialog closed, kept in a corner of the window until
// the user dismisses it or a newer one replaces it.
import { Button } from "./Button";

export function Toast({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  if (!text) return null;
  return (
    <div className="tv-toast" role="status">
      <p>{text}</p>
      <Button variant="ghost" size="small" icon="x" aria-label="Dismiss message" onClick={onDismiss} />
    </div>
  );
}
