import { useEffect, useRef, useState } from "react";
import { markedText } from "../../shared/text";
import { errorText } from "../../api/shell";
import type { IdentityInfo } from "../../api/records";
import { Dialog } from "../../ui/Dialog";
import { DialogForm, SelectField, TextArea, TextField } from "../../ui/controls";
import { LIMITS, quickConnectProblem, quickConnectRequest, quickModes, type QuickConnectRequest, type QuickMode } from "./rules";

const MODE_LABELS: Record<QuickMode, string> = {
  saved: "Saved identity",
  password: "Session-only password",
  privateKey: "Session-only OpenSSH key",
};

// Collects a one-time target; the workspace opens the session ("session_quick_start"). Nothing is saved.
export function QuickConnect({
  identities,
  onConnect,
  onClose,
}: {
  identities: IdentityInfo[];
  onConnect: (request: QuickConnectRequest) => Promise<void>;
  onClose: () => void;
}) {
  const modes = quickModes(identities);
  const [address, setAddress] = useState("");
  const [username, setUsername] = useState("");
  const [portText, setPortText] = useState("22");
  const [mode, setMode] = useState<QuickMode>(modes[0]);
  const [identityId, setIdentityId] = useState(identities[0]?.id ?? "");
  const [secret, setSecret] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const addressRef = useRef<HTMLInputElement>(null);
  useEffect(() => addressRef.current?.focus(), []);

  const connect = async () => {
    const problem = quickConnectProblem(address, username, portText, mode, identityId);
    if (problem) return setError(problem);
    setBusy(true);
    setError("");
    try {
      await onConnect(quickConnectRequest(address, username, portText, mode, identityId, secret, passphrase));
      setSecret("");
      setPassphrase("");
      onClose();
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
    }
  };

  return (
    <Dialog title="Quick connect" busy={busy} onClose={onClose} className="quick-dialog">
      <DialogForm busy={busy} error={error} submitLabel="Connect once" onSubmit={connect} onCancel={onClose}>
        <p>Open a one-time connection. The host and credentials you enter here are not saved. You still verify the server key.</p>
        <TextField
          label="Address"
          required
          inputRef={addressRef}
          value={address}
          maxBytes={LIMITS.address}
          placeholder="server.example.com or ::1"
          autoCapitalize="off"
          autoCorrect="off"
          spellCheck={false}
          onText={setAddress}
        />
        <div className="host-dialog__row">
          <TextField label="Username" required value={username} maxBytes={LIMITS.username} autoCapitalize="off" autoCorrect="off" spellCheck={false} onText={setUsername} />
          <TextField label="Port" required type="number" min={1} max={65535} inputMode="numeric" value={portText} onText={setPortText} />
        </div>
        <SelectField<QuickMode>
          label="Authentication"
          value={mode}
          options={modes.map((m) => ({ value: m, label: MODE_LABELS[m] }))}
          onPick={(next) => {
            setMode(next);
            setSecret("");
            setPassphrase("");
          }}
        />
        {mode === "saved" ? (
          <SelectField label="Saved identity" required value={identityId} options={identities.map((i) => ({ value: i.id, label: markedText(i.name) }))} onPick={setIdentityId} />
        ) : mode === "password" ? (
          <TextField label="Password" type="password" autoComplete="off" maxLength={LIMITS.password} value={secret} onText={setSecret} />
        ) : (
          <>
            <TextArea label="OpenSSH private key" rows={5} mono maxLength={LIMITS.privateKey} value={secret} onText={setSecret} />
            <TextField label="Key passphrase " optional type="password" autoComplete="off" maxLength={LIMITS.passphrase} value={passphrase} onText={setPassphrase} />
          </>
        )}
      </DialogForm>
    </Dialog>
  );
}
