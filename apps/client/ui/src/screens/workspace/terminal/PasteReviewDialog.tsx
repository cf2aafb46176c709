import { useState } from "react";
import { Button } from "../../../ui/Button";
import { Dialog } from "../../../ui/Dialog";
import { Marked } from "../../../ui/Marked";
import { canPasteReviewed, HIDDEN_CONTROLS, hasHiddenControls, showsExactText } from "./paste";

// Shows a paste that could run commands on arrival, so the user can read and trim it first. The editable
// area draws format characters as they act, so a text holding one is also shown exactly, every hidden
// character as its code point, as the text would reach the shell.
export function PasteReviewDialog({
  initialText,
  canSend,
  onPaste,
  onCancel,
}: {
  initialText: string;
  canSend: boolean;
  onPaste: (text: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initialText);
  const hidden = hasHiddenControls(text);
  const exact = showsExactText(text);
  return (
    <Dialog title="Review terminal paste" onClose={onCancel} className="tv-terminal-dialog">
      <p>
        This text is long, contains multiple lines, or includes control characters. Pasting multiple lines may run
        commands immediately in the current terminal.
      </p>
      <textarea
        className="tv-terminal-dialog__text"
        aria-label="Text to paste"
        spellCheck={false}
        value={text}
        onChange={(event) => setText(event.target.value)}
      />
      {exact && (
        <div className="tv-terminal-dialog__exact">
          <p className="tv-field__label" id="tv-paste-exact">
            Exact text to paste
          </p>
          <pre aria-labelledby="tv-paste-exact" data-tv-paste-exact="">
            <Marked text={text} command />
          </pre>
        </div>
      )}
      {hidden && (
        <p className="error" role="alert">
          {HIDDEN_CONTROLS}
        </p>
      )}
      <div className="tv-dialog__actions">
        <Button variant="secondary" onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="primary" disabled={!canPasteReviewed(text, canSend)} onClick={() => onPaste(text)}>
          Paste into terminal
        </Button>
      </div>
    </Dialog>
  );
}
