import { useEffect, useRef, useState } from "react";
import { markedText } from "../../shared/text";
import { callCommand, errorText } from "../../api/shell";
import type { Snapshot } from "../../api/records";
import { Dialog } from "../../ui/Dialog";
import { DialogForm, SelectField, TextField } from "../../ui/controls";
import { LIMITS, newGroup } from "./rules";

const NONE = "";

// Creates a group; the interface has no screen to rename or delete one.
export function GroupEditor({
  snapshot,
  adoptSnapshot,
  onClose,
}: {
  snapshot: Snapshot;
  adoptSnapshot: (snapshot: Snapshot) => void;
  onClose: () => void;
}) {
  const [label, setLabel] = useState("");
  const [parentId, setParentId] = useState(NONE);
  const [username, setUsername] = useState("");
  const [identityId, setIdentityId] = useState(NONE);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);

  const save = async () => {
    if (label.trim() === "") return setError("Enter a name.");
    setBusy(true);
    setError("");
    try {
      const group = newGroup(label, parentId || null, username, identityId || null);
      adoptSnapshot(await callCommand("vault_save_group", { group }));
      onClose();
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
    }
  };

  return (
    <Dialog title="New group" busy={busy} onClose={onClose} className="group-dialog">
      <DialogForm busy={busy} error={error} submitLabel="Save group" onSubmit={save} onCancel={onClose}>
        <TextField label="Name" required inputRef={nameRef} value={label} maxBytes={LIMITS.label} onText={setLabel} />
        <SelectField
          label="Parent group"
          value={parentId}
          options={[{ value: NONE, label: "None" }, ...snapshot.groups.map((g) => ({ value: g.id, label: markedText(g.label) }))]}
          onPick={setParentId}
        />
        <TextField label="Default username" value={username} maxBytes={LIMITS.username} autoCapitalize="off" autoCorrect="off" spellCheck={false} onText={setUsername} />
        <SelectField
          label="Default identity"
          value={identityId}
          options={[{ value: NONE, label: "None / inherit" }, ...snapshot.identities.map((i) => ({ value: i.id, label: markedText(i.name) }))]}
          onPick={setIdentityId}
        />
      </DialogForm>
    </Dialog>
  );
}
