// Saved workspace layouts: the save/rename and delete dialogs, the list in the options menu, and the review
// before a layout opens.
import { useEffect, useRef, useState } from "react";
import { callCommand, errorText } from "../../api/shell";
import type { Snapshot, WorkspaceTemplate } from "../../api/records";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Marked } from "../../ui/Marked";
import { TextField } from "../../ui/controls";
import { hostById, layoutKind, reviewTarget, savedKind } from "./layouts";

export const LAYOUT_NAME_MAX = 128;

// A failed save or delete leaves the page's copy of the vault in doubt: take the current one.
async function refreshAfterFailure(adoptSnapshot: (snapshot: Snapshot) => void): Promise<void> {
  try {
    adoptSnapshot(await callCommand("vault_snapshot"));
  } catch {
    // The failure already on screen is the one that matters.
  }
}

export function SaveLayoutDialog({
  template,
  excluded,
  revision,
  adoptSnapshot,
  onClose,
}: {
  // For a new layout its id is empty; for a rename it is the saved layout itself.
  template: WorkspaceTemplate;
  excluded: number;
  revision: number;
  adoptSnapshot: (snapshot: Snapshot) => void;
  onClose: () => void;
}) {
  const renaming = template.id !== "";
  const [name, setName] = useState(template.label);
  // The only field takes first focus rather than the dialog's close button.
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const save = async () => {
    setBusy(true);
    setError("");
    try {
      adoptSnapshot(await callCommand("vault_save_layout", { layout: { ...template, label: name.trim() }, revision }));
      onClose();
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
      await refreshAfterFailure(adoptSnapshot);
    }
  };
  return (
    <Dialog title={renaming ? "Rename workspace" : "Save workspace layout"} busy={busy} onClose={onClose}>
      <form
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          if (name.trim()) void save();
        }}
      >
        <p>
          {template.tabs.length} saved-host tabs · {layoutKind(template)}
        </p>
        {!renaming && excluded > 0 ? (
          <p className="tv-field__hint">
            {excluded} quick, unavailable or disconnected tabs are excluded. Save a host in your library before including it.
          </p>
        ) : null}
        <p className="tv-field__hint">
          Encrypted in your vault and included in backup and sync. Opening requires review. No running commands or terminal contents are saved.
        </p>
        <TextField label="Workspace name" inputRef={nameRef} value={name} maxLength={LAYOUT_NAME_MAX} disabled={busy} onText={setName} />
        <ErrorLine text={error} />
        <div className="tv-dialog__actions">
          <Button variant="secondary" disabled={busy} onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" type="submit" busy={busy} disabled={!name.trim()}>
            Save workspace
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export function DeleteLayoutDialog({
  template,
  currentRevision,
  adoptSnapshot,
  onClose,
}: {
  template: WorkspaceTemplate;
  currentRevision: () => number;
  adoptSnapshot: (snapshot: Snapshot) => void;
  onClose: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const remove = async () => {
    setBusy(true);
    setError("");
    try {
      adoptSnapshot(await callCommand("vault_delete_layout", { id: template.id, revision: currentRevision() }));
      onClose();
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
      await refreshAfterFailure(adoptSnapshot);
    }
  };
  return (
    <Dialog title="Delete workspace?" busy={busy} onClose={onClose}>
      <p>
        Delete “<Marked text={template.label} />”? Hosts and live sessions remain available.
      </p>
      <ErrorLine text={error} />
      <div className="tv-dialog__actions">
        <Button variant="secondary" disabled={busy} onClick={onClose}>
          Cancel
        </Button>
        <Button variant="danger" busy={busy} onClick={() => void remove()}>
          Delete workspace
        </Button>
      </div>
    </Dialog>
  );
}

export function LayoutList({
  layouts,
  onOpen,
  onRename,
  onDelete,
  disabled,
}: {
  layouts: WorkspaceTemplate[];
  onOpen: (template: WorkspaceTemplate) => void;
  onRename: (template: WorkspaceTemplate) => void;
  onDelete: (template: WorkspaceTemplate) => void;
  disabled: boolean;
}) {
  if (layouts.length === 0) {
    return <p className="layout-list__empty">No saved layouts yet. Connect to saved hosts, arrange your terminals, then choose Save layout.</p>;
  }
  return (
    <ul className="layout-list">
      {layouts.map((template) => (
        <li key={template.id} className="layout-list__row">
          <span className="layout-list__text">
            <span className="layout-list__label">
              <Marked text={template.label} />
            </span>
            <span className="layout-list__meta">
              {template.tabs.length} tabs · {savedKind(template)}
            </span>
          </span>
          <Button size="small" variant="primary" disabled={disabled} onClick={() => onOpen(template)}>
            Open
          </Button>
          <Button size="small" variant="secondary" disabled={disabled} onClick={() => onRename(template)}>
            Rename
          </Button>
          <Button size="small" variant="secondary" disabled={disabled} onClick={() => onDelete(template)}>
            Delete
          </Button>
        </li>
      ))}
    </ul>
  );
}

export function OpenLayoutDialog({
  template,
  snapshot,
  onOpen,
  onClose,
}: {
  template: WorkspaceTemplate;
  snapshot: Snapshot;
  onOpen: (selected: boolean[]) => void;
  onClose: () => void;
}) {
  const [selected, setSelected] = useState(() => template.tabs.map((tab) => hostById(snapshot, tab.hostId) !== undefined));
  return (
    <Dialog title={<>Open <Marked text={template.label} /></>} onClose={onClose}>
      <ul className="layout-review">
        {template.tabs.map((tab, index) => {
          const host = hostById(snapshot, tab.hostId);
          return (
            <li key={index}>
              <label className="tv-check">
                <input
                  type="checkbox"
                  checked={selected[index]}
                  disabled={!host}
                  onChange={(event) => setSelected((all) => all.map((value, i) => (i === index ? event.target.checked : value)))}
                />
                <span>
                  <strong>
                    <Marked text={tab.title} />
                  </strong>{" "}
                  <span className="layout-review__target">{host ? <Marked text={reviewTarget(host)} /> : "Host unavailable · skipped"}</span>
                </span>
              </label>
            </li>
          );
        })}
      </ul>
      <p>Open selected hosts in new tabs. Existing sessions stay open. Server keys are verified and missing credentials are requested. No commands will run automatically.</p>
      <p className="tv-field__hint">Phones focus one terminal for layouts larger than two panes. Missing or skipped panes are removed while keeping the remaining positions.</p>
      <div className="tv-dialog__actions">
        <Button variant="secondary" onClick={onClose}>
          Cancel
        </Button>
        <Button variant="primary" disabled={!selected.some(Boolean)} onClick={() => onOpen(selected)}>
          Open selected hosts
        </Button>
      </div>
    </Dialog>
  );
}
