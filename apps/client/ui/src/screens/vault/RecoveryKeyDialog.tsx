import { useState } from "react";
import { callCommand, errorText } from "../../api/shell";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check } from "../../ui/Field";

// Shows the new vault's recovery key once. It cannot be dismissed until the user confirms they stored it.
export function RecoveryKeyDialog({ recoveryKey, onDone }: { recoveryKey: string; onDone: () => void }) {
  const [saving, setSaving] = useState(false);
  const [stored, setStored] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");

  const save = async () => {
    setSaving(true);
    setError("");
    setStatus("");
    try {
      const path = await callCommand<string | null>("vault_save_recovery_key", { key: recoveryKey });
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
        rows={5}
        value={recoveryKey}
        spellCheck={false}
        onFocus={(event) => event.currentTarget.select()}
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
