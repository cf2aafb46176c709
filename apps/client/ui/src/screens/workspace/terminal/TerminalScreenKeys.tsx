import { useEffect, useState } from "react";
import { errorText } from "../../../api/shell";
import type { InputQueue } from "./inputQueue";
import { SCREEN_KEYS } from "./keys";

// Keys a touch keyboard lacks, sent to the active session. The workspace shows this group on narrow screens.
export function TerminalScreenKeys({ queue, onError }: { queue: InputQueue | null; onError?: (text: string) => void }) {
  const [canSend, setCanSend] = useState(queue?.canSend ?? false);
  useEffect(() => {
    setCanSend(queue?.canSend ?? false);
    return queue?.subscribe(() => setCanSend(false));
  }, [queue]);
  return (
    <div className="tv-terminal-keys" role="group" aria-label="Terminal shortcut keys">
      {SCREEN_KEYS.map((key) => (
        <button
          key={key.label}
          type="button"
          className="tv-terminal-keys__key"
          disabled={!canSend}
          // Keep focus in the terminal, so the soft keyboard stays open.
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => queue?.send(Uint8Array.from(key.bytes)).catch((reason) => onError?.(errorText(reason)))}
        >
          {key.label}
        </button>
      ))}
    </div>
  );
}
