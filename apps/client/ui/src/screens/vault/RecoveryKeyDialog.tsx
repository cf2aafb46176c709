import { useRef, useState, type CSSProperties } from "react";
import { callCommand, errorText } from "../../api/shell";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check } from "../../ui/Field";

const KEY_ROWS = 5;

// Selects the whole text in a task of its own, after the event's default handling, while the text area
// still has focus. (Not on an animation frame: WebKitGTK may hold frames back while nothing repaints.)
function selectSoon(area: HTMLTextAreaElement) {
  setTimeout(() => {
    if (document.activeElement === area) area.setSelectionRange(0, area.value.length);
  }, 0);
}

// Shows the new vault's recovery key once. It cannot be dismissed until the user confirms they stored it.
export function RecoveryKeyDialog({ recoveryKey, onDone }: { recoveryKey: string; onDone: () => void }) {
  const [saving, setSaving] = useState(false);
  const [stored, setStored] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  // Set by the press that focuses the key, so that its release selects all rather than placing the caret.
  const focusingPress = useRef(false);
  // The key wraps into full rows of the same length instead of breaking after its "recovery-" prefix.
  const keyColumns = { "--tv-key-columns": Math.ceil(recoveryKey.length / KEY_ROWS) } as CSSProperties;

  const save = async () => {
    setSaving(true);
    setError("");
    setStatus("");
    try {
      const path = await callCommand("vault_save_recovery_key", { key: recoveryKey });
      setStatus(path === null ? "Save cancelled. No new file was written." : `Recovery key saved to ${path}`);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog title="Keep your recovery key safe" busy={!stored || saving} onClose={onDone} className="recovery-dialog">
      <p>
        This key can unlock your vault without its passphrase. Store it separately from your encrypted backup. It is
        shown once.
      </p>
      <textarea
        className="recovery-dialog__key"
        aria-label="Recovery key"
        readOnly
        rows={KEY_ROWS}
        style={keyColumns}
        value={recoveryKey}
        spellCheck={false}
        // WebKitGTK places the caret after the focus event and again when the focusing press is released,
        // undoing a selection made in either event: select once each has settled.
        onFocus={(event) => selectSoon(event.currentTarget)}
        onMouseDown={(event) => {
          focusingPress.current = document.activeElement !== event.currentTarget;
        }}
        onMouseUp={(event) => {
          if (!focusingPress.current) return;
          focusingPress.current = false;
          selectSoon(event.currentTarget);
        }}
      />
      <div className="recovery-dialog__save">
        <Button variant="secondary" icon="download" busy={saving} onClick={() => void save()}>
          {saving ? "Saving recovery key…" : "Save recovery key"}
        </Button>
        {status ? (
          <p className="recovery-dialog__status" role="status">
            {status}
          </p>
        ) : null}
      </div>
      <ErrorLine text={error} />
      <Check label="I have stored my recovery key safely." checked={stored} onChange={setStored} />
      <div className="tv-dialog__actions">
        <Button variant="primary" disabled={!stored || saving} onClick={onDone}>
          Open workspace
        </Button>
      </div>
    </Dialog>
  );
}
