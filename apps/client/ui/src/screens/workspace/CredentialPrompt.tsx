import { useEffect, useRef, useState } from "react";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Marked } from "../../ui/Marked";
import { SelectField, TextArea, TextField } from "../../ui/controls";

export interface OneTimeCredential {
  kind: "password" | "privateKey";
  secret: string;
  passphrase: string;
}

const SECRET_MAX = 65536;
const PASSPHRASE_MAX = 1024;

// Asks for a credential used for one connection only; nothing typed here is stored.
export function CredentialPrompt({
  label,
  busy,
  onConnect,
  onCancel,
  onStopOpening,
}: {
  label: string;
  busy: boolean;
  onConnect: (credential: OneTimeCredential) => void;
  onCancel: () => void;
  // During a layout opening the dialog covers the workspace, so the stop is offered here too.
  onStopOpening?: () => void;
}) {
  const [kind, setKind] = useState<OneTimeCredential["kind"]>("password");
  const [secret, setSecret] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const firstRef = useRef<HTMLInputElement>(null);
  useEffect(() => firstRef.current?.focus(), []);
  // The typed secret leaves the page's state as soon as the prompt goes.
  useEffect(() => () => {
    setSecret("");
    setPassphrase("");
  }, []);

  return (
    <Dialog title={<>Connect to <Marked text={label} /></>} busy={busy} onClose={onCancel} className="credential-dialog">
      <form
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          if (secret) onConnect({ kind, secret, passphrase: kind === "privateKey" ? passphrase : "" });
        }}
      >
        <fieldset disabled={busy} className="host-dialog__fields">
          <SelectField<OneTimeCredential["kind"]>
            label="Credential"
            value={kind}
            options={[
              { value: "password", label: "Password" },
              { value: "privateKey", label: "OpenSSH private key" },
            ]}
            onPick={(next) => {
              setKind(next);
              setSecret("");
              setPassphrase("");
            }}
          />
          {kind === "password" ? (
            <TextField label="Password" type="password" autoComplete="off" inputRef={firstRef} maxLength={SECRET_MAX} value={secret} onText={setSecret} />
          ) : (
            <>
              <TextArea label="Private key" rows={6} mono maxLength={SECRET_MAX} value={secret} onText={setSecret} />
              <TextField label="Key passphrase" optional type="password" autoComplete="off" maxLength={PASSPHRASE_MAX} value={passphrase} onText={setPassphrase} />
            </>
          )}
          <p className="tv-field__hint">Used for this connection only. Edit the host to save an encrypted identity.</p>
        </fieldset>
        <div className="tv-dialog__actions">
          {onStopOpening ? (
            <Button variant="ghost" className="credential-dialog__stop" disabled={busy} onClick={onStopOpening}>
              Stop opening workspace
            </Button>
          ) : null}
          <Button variant="secondary" disabled={busy} onClick={onCancel}>
            Cancel
          </Button>
          <Button variant="primary" type="submit" busy={busy} disabled={!secret}>
            Connect
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
