// The editor's dialogs: the administrator save review, the comparison with the server, and the question
// before discarding unsaved text.
import { lazy, Suspense, useRef, useState } from "react";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Marked } from "../../ui/Marked";
import type { AdminReview } from "./documents";
import type { EditorDocument } from "./model";
import { baseName } from "./text";
import { userAddressPort } from "../../shared/endpoint";

const FileComparison = lazy(() => import("./FileComparison"));
const MAX_PASSWORD = 4096;

export const endpoint = (doc: Pick<EditorDocument, "username" | "address" | "port">) =>
  userAddressPort(doc.username, doc.address, doc.port);

export function AdminSaveDialog({
  doc,
  onSave,
  onClose,
}: {
  doc: EditorDocument;
  onSave: (review: AdminReview) => void;
  onClose: () => void;
}) {
  // The reviewed copy: the save goes ahead only if the document still matches it.
  const copy = useRef({ key: doc.key, sessionId: doc.sessionId, path: doc.path, text: doc.text, revision: doc.revision }).current;
  const field = useRef<HTMLInputElement>(null);
  const submit = () => {
    const input = field.current;
    const password = input && input.value !== "" ? input.value : null;
    // The password lives only in the field until this moment and is cleared at once.
    if (input) input.value = "";
    onClose();
    onSave({ copy, password });
  };
  return (
    <Dialog title="Save as administrator" onClose={onClose} className="editor-dialog">
      <form
        onSubmit={(event) => {
          event.preventDefault();
          submit();
        }}
      >
        <p>Use sudo to replace this file on the server. Its ownership and permissions will be kept.</p>
        <p className="editor-dialog__where">
          <span>
            <Marked text={endpoint(doc)} />
          </span>
          <code>
            <Marked text={doc.path} />
          </code>
        </p>
        <div className="tv-field">
          <label className="tv-field__label" htmlFor="editor-sudo-password">
            Sudo password (optional)
          </label>
          <input
            id="editor-sudo-password"
            ref={field}
            type="password"
            maxLength={MAX_PASSWORD}
            spellCheck={false}
            autoComplete="off"
            aria-describedby="editor-sudo-hint"
            autoFocus
          />
          <p className="tv-field__hint" id="editor-sudo-hint">
            Leave blank when sudo does not require a password. Used only for this save and never stored. Requires sudo
            and Python 3 on the Linux server.
          </p>
        </div>
        <div className="tv-dialog__actions">
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" type="submit" icon="shield-check">
            Save as administrator
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export function CompareDialog({
  doc,
  onKeep,
  onUseServer,
  onAcceptMine,
}: {
  doc: EditorDocument;
  onKeep: () => void;
  onUseServer: () => void;
  onAcceptMine: () => void;
}) {
  const server = doc.comparison;
  return (
    <Dialog title={<>Compare <Marked text={baseName(doc.path)} /></>} onClose={onKeep} className="editor-dialog editor-dialog--compare">
      <p className="editor-dialog__where">
        <span>
          <Marked text={endpoint(doc)} />
        </span>{" "}
        ·{" "}
        <code>
          <Marked text={doc.path} />
        </code>
      </p>
      <ErrorLine text={doc.error} />
      {server ? (
        <>
          <div className="editor-compare__labels">
            <span>Current server version</span>
            <span>Your version</span>
          </div>
          <Suspense fallback={<p className="editor-compare__loading">Preparing comparison…</p>}>
            <FileComparison path={doc.path} serverText={server.text} draftText={doc.text} />
          </Suspense>
          <p className="editor-dialog__hint">
            Review the highlighted differences. Accepting your version prepares it for a separate Save; the server is
            checked again when you save.
          </p>
        </>
      ) : doc.error ? null : (
        <p className="editor-compare__loading">Reading the current server version…</p>
      )}
      <div className="tv-dialog__actions">
        <Button onClick={onKeep}>Keep editing</Button>
        <Button disabled={!server || doc.saving} onClick={onUseServer}>
          Use server version
        </Button>
        <Button variant="primary" disabled={!server || doc.saving} onClick={onAcceptMine}>
          Accept my version
        </Button>
      </div>
    </Dialog>
  );
}

export function DiscardDialog({ doc, onKeep, onDiscard }: { doc: EditorDocument; onKeep: () => void; onDiscard: () => void }) {
  const [busy, setBusy] = useState(false);
  return (
    <Dialog title={<>Close <Marked text={baseName(doc.path)} />?</>} onClose={onKeep} busy={busy} className="editor-dialog">
      <p>This file has unsaved changes. Keep editing, or discard your changes and its recovery draft.</p>
      <div className="tv-dialog__actions">
        <Button onClick={onKeep}>Keep editing</Button>
        <Button
          variant="danger"
          busy={busy}
          onClick={() => {
            setBusy(true);
            onDiscard();
          }}
        >
          Discard changes
        </Button>
      </div>
    </Dialog>
  );
}
