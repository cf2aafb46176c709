import { useEffect, useRef, useState } from "react";
import { isolatedText, markedText } from "../../shared/text";
import { callCommand, errorText } from "../../api/shell";
import type { Host, Snapshot } from "../../api/records";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Check } from "../../ui/Field";
import { DialogForm, SelectField, TextArea, TextField } from "../../ui/controls";
import {
  LIMITS,
  formFor,
  hostFormProblem,
  identitySyncSecret,
  newHost,
  saveHostArgs,
  shareAfterModeChange,
  shareOffered,
  type HostForm,
  type IdentityMode,
} from "./rules";

export const CREDENTIAL_HINT =
  "Credentials are encrypted in your vault. Leave blank to use the saved identity or enter one when connecting.";
export const SHARE_HINT =
  "Off by default. When on, the password or private key and its passphrase are encrypted for your approved devices at the next sync. This applies to every host using this identity. Turning it off cannot erase copies already downloaded.";
const KEY_PLACEHOLDER = "-----BEGIN OPENSSH PRIVATE KEY-----";
const NONE = "";

export interface HostEditorProps {
  // The host to edit; null opens "New host".
  host: Host | null;
  snapshot: Snapshot;
  adoptSnapshot: (snapshot: Snapshot) => void;
  setAppError: (text: string) => void;
  onClose: () => void;
}

export function HostEditor({ host, snapshot, adoptSnapshot, setAppError, onClose }: HostEditorProps) {
  const [form, setForm] = useState<HostForm>(() => formFor(host ?? newHost(), snapshot.identities));
  // The revision the editor was opened with: the core refuses a share change made against another one.
  const [openedRevision] = useState(snapshot.revision);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [confirmDelete, setConfirmDelete] = useState(false);
  const labelRef = useRef<HTMLInputElement>(null);
  const live = useRef(true);
  useEffect(() => {
    labelRef.current?.focus();
    return () => {
      live.current = false;
    };
  }, []);

  const editing = host !== null && host.id !== "";
  const setHost = (change: Partial<Host>) => setForm((f) => ({ ...f, host: { ...f.host, ...change } }));
  const identities = snapshot.identities;

  const changeMode = (mode: IdentityMode) =>
    setForm((f) => ({ ...f, mode, secret: "", passphrase: "", share: shareAfterModeChange(mode, identities, f.host.identityId) }));
  const chooseIdentity = (id: string) =>
    setForm((f) => {
      const identityId = id === NONE ? null : id;
      return { ...f, host: { ...f.host, identityId }, share: identitySyncSecret(identities, identityId) };
    });

  const save = async () => {
    const problem = hostFormProblem(form);
    if (problem) return setError(problem);
    setBusy(true);
    setError("");
    try {
      const reply = await callCommand("vault_save_host", saveHostArgs(form, openedRevision));
      setForm((f) => ({ ...f, secret: "", passphrase: "" }));
      adoptSnapshot(reply);
      onClose();
    } catch (failure) {
      if (!live.current) return;
      setError(errorText(failure));
      callCommand("vault_snapshot").then(adoptSnapshot, () => {});
    } finally {
      if (live.current) setBusy(false);
    }
  };

  if (confirmDelete && host) {
    return <DeleteHostDialog host={host} adoptSnapshot={adoptSnapshot} setAppError={setAppError} onClose={onClose} onKeep={() => setConfirmDelete(false)} />;
  }

  const groups = snapshot.groups;
  return (
    <Dialog title={editing ? "Edit host" : "New host"} busy={busy} onClose={onClose} className="host-dialog">
      <DialogForm
        className="host-dialog__form"
        busy={busy}
        error={error}
        submitLabel={busy ? "Saving…" : "Save host"}
        onSubmit={save}
        onCancel={onClose}
        extraAction={
          editing ? (
            <Button variant="danger" className="host-dialog__delete" disabled={busy} onClick={() => setConfirmDelete(true)}>
              Delete host
            </Button>
          ) : null
        }
      >
        <TextField label="Label" required inputRef={labelRef} value={form.host.label} maxBytes={LIMITS.label} placeholder="Production server" onText={(label) => setHost({ label })} />
        <TextField
          label="Address"
          required
          value={form.host.address}
          maxBytes={LIMITS.address}
          placeholder="server.example.com"
          autoCapitalize="off"
          autoCorrect="off"
          spellCheck={false}
          onText={(address) => setHost({ address })}
        />
        <div className="host-dialog__row">
          <TextField
            label="Port"
            type="number"
            min={1}
            max={65535}
            inputMode="numeric"
            value={form.portText}
            placeholder="Inherited / 22"
            onText={(portText) => setForm((f) => ({ ...f, portText }))}
          />
          <TextField
            label="Username"
            required={form.host.groupId === null}
            value={form.host.username}
            maxBytes={LIMITS.username}
            placeholder={form.host.groupId === null ? "root" : "Inherit from group"}
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            onText={(username) => setHost({ username })}
          />
        </div>
        <SelectField
          label="Group"
          value={form.host.groupId ?? NONE}
          options={[{ value: NONE, label: "No group" }, ...groups.map((g) => ({ value: g.id, label: markedText(g.label) }))]}
          onPick={(id) => setHost({ groupId: id === NONE ? null : id })}
        />
        <SelectField<IdentityMode>
          label="Identity"
          value={form.mode}
          options={[
            { value: "saved", label: "Use saved or inherited identity" },
            { value: "privateKey", label: "Import OpenSSH private key" },
            { value: "password", label: "Password" },
          ]}
          onPick={changeMode}
        />
        {form.mode === "saved" ? (
          <SelectField
            label="Saved identity"
            value={form.host.identityId ?? NONE}
            options={[
              { value: NONE, label: "Inherit / ask when connecting" },
              ...identities.map((i) => ({ value: i.id, label: `${isolatedText(i.name)} · ${i.kind === "password" ? "Password" : "Private key"}` })),
            ]}
            onPick={chooseIdentity}
          />
        ) : form.mode === "privateKey" ? (
          <>
            <TextArea label="Private key" rows={5} mono maxLength={LIMITS.privateKey} placeholder={KEY_PLACEHOLDER} value={form.secret} onText={(secret) => setForm((f) => ({ ...f, secret }))} />
            <TextField
              label="Key passphrase "
              optional
              type="password"
              autoComplete="off"
              maxLength={LIMITS.passphrase}
              value={form.passphrase}
              onText={(passphrase) => setForm((f) => ({ ...f, passphrase }))}
            />
          </>
        ) : (
          <TextField label="Password" type="password" autoComplete="off" maxLength={LIMITS.password} value={form.secret} onText={(secret) => setForm((f) => ({ ...f, secret }))} />
        )}
        {form.mode !== "saved" ? <p className="tv-field__hint">{CREDENTIAL_HINT}</p> : null}
        {shareOffered(form.mode, form.host.identityId) ? (
          <div className="host-dialog__share">
            <Check label="Share this saved credential with approved devices" checked={form.share} onChange={(share) => setForm((f) => ({ ...f, share }))} />
            <p className="tv-field__hint">{SHARE_HINT}</p>
          </div>
        ) : null}
        <TextField label="Tags" value={form.tagsText} placeholder="work, production" onText={(tagsText) => setForm((f) => ({ ...f, tagsText }))} />
        <TextArea label="Notes" rows={2} maxBytes={LIMITS.notes} value={form.host.notes} onText={(notes) => setHost({ notes })} />
      </DialogForm>
    </Dialog>
  );
}

export function DeleteHostDialog({
  host,
  adoptSnapshot,
  setAppError,
  onClose,
  onKeep,
}: {
  host: Host;
  adoptSnapshot: (snapshot: Snapshot) => void;
  setAppError: (text: string) => void;
  onClose: () => void;
  onKeep: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const remove = async () => {
    setBusy(true);
    try {
      adoptSnapshot(await callCommand("vault_delete_host", { id: host.id, version: host.version }));
    } catch (failure) {
      setAppError(errorText(failure));
    }
    onClose();
  };
  return (
    <Dialog title={`Delete ${host.label}?`} busy={busy} onClose={onKeep} className="host-delete-dialog">
      <p>This removes the host and its unused saved credential from your encrypted library.</p>
      <div className="tv-dialog__actions">
        <Button variant="secondary" disabled={busy} onClick={onKeep}>
          Keep host
        </Button>
        <Button variant="danger" busy={busy} onClick={() => void remove()}>
          Delete host
        </Button>
      </div>
    </Dialog>
  );
}
