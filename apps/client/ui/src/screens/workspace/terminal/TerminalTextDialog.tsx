import { useState } from "react";
import { Button } from "../../../ui/Button";
import { Dialog } from "../../../ui/Dialog";

// The retained terminal text as plain text, where any part can be selected or all of it copied.
export function TerminalTextDialog({ text, onCopy, onClose }: { text: string; onCopy: () => void; onClose: () => void }) {
  const [wrap, setWrap] = useState(false);
  return (
    <Dialog title="Terminal text" onClose={onClose} className="tv-terminal-dialog tv-terminal-dialog--wide">
      <p>Snapshot of retained terminal text. Scroll sideways for long lines, select any text, or copy everything.</p>
      <label className="tv-terminal-dialog__wrap">
        <input type="checkbox" checked={wrap} onChange={(event) => setWrap(event.target.checked)} />
        Wrap long lines
      </label>
      <textarea
        className="tv-terminal-dialog__text tv-terminal-dialog__snapshot"
        aria-label="Terminal text snapshot"
        readOnly
        spellCheck={false}
        wrap={wrap ? "soft" : "off"}
        value={text}
      />
      <div className="tv-dialog__actions">
        <Button variant="secondary" onClick={onClose}>
          Close
        </Button>
        <Button variant="primary" icon="copy" onClick={onCopy}>
          Copy all text
        </Button>
      </div>
    </Dialog>
  );
}
