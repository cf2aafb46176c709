// The files panel's item dialogs: new folder, new file, duplicate, rename and delete.
import { useEffect, useRef, useState } from "react";
import { callCommand } from "../../api/shell";
import { isolatedText, statusSaidOnce } from "../../shared/text";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Field } from "../../ui/Field";
import { Marked } from "../../ui/Marked";
import { copyName, isSingleName, joinPath, NAME_REFUSAL, type FileEntry } from "./paths";

export type ItemKind = "folder" | "file" | "duplicate" | "rename" | "delete";

export interface ItemDialogState {
  kind: ItemKind;
  parent: string;
  entry: FileEntry | null;
}

const TITLES: Record<ItemKind, string> = {
  folder: "New folder",
  file: "New file",
  duplicate: "Duplicate file",
  rename: "Rename item",
  delete: "Delete remote item?",
};

function initialName(state: ItemDialogState): string {
  if (state.kind === "duplicate" && state.entry) return copyName(state.entry.name);
  if (state.kind === "rename" && state.entry) return state.entry.name;
  return "";
}

export function ItemDialog({
  state,
  sessionId,
  renamePath,
  onCancel,
  onDone,
  onRemoved,
  run,
}: {
  state: ItemDialogState;
  sessionId: string;
  renamePath: (from: string, to: string) => Promise<void>;
  onCancel: () => void;
  // The message to show, the directory to reload, and a new file to open pinned.
  onDone: (message: string, reload: string, openPath?: string) => void;
  onRemoved: (path: string, directory: boolean) => void;
  // Runs the action as the panel's one item action at a time.
  run: (action: () => Promise<void>) => Promise<void>;
}) {
  const [name, setName] = useState(() => initialName(state));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const { kind, parent, entry } = state;

  const submit = async () => {
    if (busy) return;
    if (kind !== "delete" && !isSingleName(name)) {
      setError(NAME_REFUSAL);
      return;
    }
    setBusy(true);
    setError("");
    const target = joinPath(parent, name);
    let done: (() => void) | null = null;
    await run(async () => {
      try {
        if (kind === "folder") {
          await callCommand("file_mkdir", { id: sessionId, path: target });
          done = () => onDone(`Created ${isolatedText(name)}.`, parent);
        } else if (kind === "file") {
          await callCommand("file_create", { id: sessionId, path: target });
          done = () => onDone(`Created ${isolatedText(name)}.`, parent, target);
        } else if (kind === "duplicate" && entry) {
          await callCommand("file_duplicate", { id: sessionId, from: joinPath(parent, entry.name), to: target });
          done = () => onDone(`Duplicated as ${isolatedText(name)}.`, parent);
        } else if (kind === "rename" && entry) {
          await renamePath(joinPath(parent, entry.name), target);
          done = () => onDone(`Renamed to ${isolatedText(name)}.`, parent);
        } else if (kind === "delete" && entry) {
          const path = joinPath(parent, entry.name);
          await callCommand("file_remove", { id: sessionId, path, directory: entry.directory });
          onRemoved(path, entry.directory);
          done = () => onDone(`Deleted ${isolatedText(entry.name)}.`, parent);
        }
      } catch (e) {
        // A failure stays in the dialog.
        setError(statusSaidOnce(e instanceof Error ? e.message : String(e)));
      }
    });
    setBusy(false);
    (done as (() => void) | null)?.();
  };

  // The dialog gives focus to its close button when it opens; the name is what the user came to type.
  const form = useRef<HTMLFormElement>(null);
  useEffect(() => form.current?.querySelector("input")?.select(), []);

  const action = kind === "delete" ? "Delete from server" : kind === "duplicate" ? "Duplicate" : "Save";
  return (
    <Dialog title={TITLES[kind]} busy={busy} onClose={onCancel}>
      <form ref={form} onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}>
        <p className="mono files-dialog__parent">
          <Marked text={parent} />
        </p>
        {kind === "delete" && entry ? (
          <p><strong><Marked text={entry.name} /></strong> will be removed from the server. This cannot be undone. Folders must be empty.</p>
        ) : (
          <Field label="Name" required value={name} maxLength={255} autoFocus
                 onChange={(event) => setName(event.target.value)} />
        )}
        {kind === "duplicate" ? <p>The original file is kept. Choose an unused name for the copy.</p> : null}
        <ErrorLine text={error} />
        <div className="tv-dialog__actions">
          <Button onClick={onCancel} disabled={busy}>Cancel</Button>
          <Button type="submit" variant={kind === "delete" ? "danger" : "primary"} disabled={busy}>
            {busy ? "Working…" : action}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
