import { useState } from "react";
import { callCommand } from "../../api/shell";
import type { Snapshot } from "../../api/records";
import { exportSentence, saveDownload } from "../../shared/download";
import { NoticeLine } from "../../ui/NoticeLine";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check } from "../../ui/Field";
import { Marked } from "../../ui/Marked";
import { useAction } from "../../ui/useAction";
import { SelectField, TextArea } from "../../ui/controls";
import {
  EXPORT_FILE_NAME,
  IMPORT_ACCEPT,
  IMPORT_FILE_LIMITS,
  IMPORT_FILE_TOO_LARGE,
  addButtonLabel,
  importFileTooLarge,
  isBlocked,
  previewTarget,
  toggleSelection,
  type ImportFormat,
  type ImportPreview,
} from "./rules";

// What an addition says once its dialog has closed.
export function addedSentence(count: number): string {
  return `Added ${count} reviewed ${count === 1 ? "host" : "hosts"} to your host library (All hosts in the sidebar).`;
}

export function ImportExport({
  adoptSnapshot,
  onClose,
  onNotice,
}: {
  adoptSnapshot: (snapshot: Snapshot) => void;
  onClose: () => void;
  // Told what an addition did once the dialog has closed.
  onNotice?: (text: string) => void;
}) {
  const [format, setFormat] = useState<ImportFormat>("openssh");
  const [source, setSource] = useState("");
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [selected, setSelected] = useState<number[]>([]);
  // One action at a time; a result that arrives after the dialog closed is dropped.
  const [notice, setNotice] = useState("");
  const { busy, error, setError, live, act: run } = useAction(() => setNotice(""));

  const clearPreview = () => {
    setPreview(null);
    setSelected([]);
  };

  const pickFile = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    // Reset so that the same file can be chosen again.
    input.value = "";
    if (!file) return;
    clearPreview();
    if (importFileTooLarge(format, file.size)) return setError(IMPORT_FILE_TOO_LARGE);
    await run(async () => {
      const text = await file.text();
      if (live.current) setSource(text);
    });
  };

  const review = () =>
    run(async () => {
      clearPreview();
      const reply = await callCommand("vault_preview_import", { source, format });
      if (live.current) setPreview(reply);
    });

  const add = () =>
    run(async () => {
      if (!preview) return;
      try {
        const reply = await callCommand("vault_import_hosts", { source, format, selected, revision: preview.revision });
        if (!live.current) return;
        adoptSnapshot(reply);
        onNotice?.(addedSentence(selected.length));
        onClose();
      } catch (failure) {
        if (live.current) clearPreview();
        throw failure;
      }
    });

  const exportHosts = () =>
    run(async () => {
      const text = await callCommand("vault_export_hosts");
      if (!live.current) return;
      setNotice("");
      // The save dialog comes next; its outcome arrives whenever the user has chosen, the dialog not busy.
      void saveDownload(text, EXPORT_FILE_NAME, "application/json").then((outcome) => {
        const said = exportSentence("Host metadata export", outcome);
        if (!live.current || !said) return;
        if ("error" in said) setError(said.error);
        else setNotice(said.notice);
      });
    });

  return (
    <Dialog title="Move your host library" busy={busy} onClose={onClose} className="import-dialog">
      <p>Review OpenSSH settings or a portable host document before adding hosts. Imports never open a connection or read private-key paths.</p>
      <fieldset disabled={busy} className="host-dialog__fields">
        <SelectField<ImportFormat>
          label="Import format"
          value={format}
          options={[
            { value: "openssh", label: "OpenSSH config" },
            { value: "json", label: "Portable host JSON" },
          ]}
          onPick={(next) => {
            setFormat(next);
            clearPreview();
            setError("");
          }}
        />
        <div className="tv-field">
          <label className="tv-field__label" htmlFor="import-file">
            Choose a file
          </label>
          <input id="import-file" type="file" accept={IMPORT_ACCEPT[format]} onChange={(e) => void pickFile(e.currentTarget)} />
        </div>
        <TextArea
          label="Or paste the file contents"
          rows={preview ? 4 : 8}
          mono
          maxLength={IMPORT_FILE_LIMITS.json}
          value={source}
          onText={(text) => {
            setSource(text);
            clearPreview();
          }}
        />
      </fieldset>
      <ErrorLine text={error} />
      <div className="tv-dialog__actions">
        <Button variant="secondary" disabled={busy || source.trim() === ""} onClick={() => void review()}>
          Review import
        </Button>
      </div>
      {preview ? (
        <section className="import-preview" aria-label="Choose hosts to add">
          <h3>Choose hosts to add</h3>
          <p className="tv-field__hint">Existing hosts stay in place. Select the entries you have reviewed.</p>
          <ul className="import-preview__list">
            {preview.entries.map((entry, index) => (
              <li key={index} className={isBlocked(entry) ? "import-preview__entry is-blocked" : "import-preview__entry"}>
                <Check
                  label={<Marked text={entry.host.label} />}
                  checked={selected.includes(index)}
                  disabled={busy || isBlocked(entry)}
                  onChange={(checked) => setSelected((current) => toggleSelection(current, preview, index, checked))}
                />
                <span className="import-preview__target">
                  <Marked text={previewTarget(entry.host)} />
                </span>
                {isBlocked(entry) ? <p className="error">{entry.blocked}</p> : null}
                {entry.warnings.map((warning, w) => (
                  <p key={w} className="tv-field__hint">
                    {warning}
                  </p>
                ))}
              </li>
            ))}
          </ul>
          <div className="tv-dialog__actions">
            <Button variant="primary" disabled={busy || selected.length === 0} onClick={() => void add()}>
              {addButtonLabel(selected.length)}
            </Button>
          </div>
        </section>
      ) : null}
      <section className="import-export">
        <h3>Portable export</h3>
        <p className="tv-field__hint">
          This unencrypted file contains addresses, usernames, labels, tags and notes. Inherited usernames and ports are included. Saved credentials, trust decisions and sync keys are
          excluded. Use encrypted vault export for a full private backup.
        </p>
        <div className="tv-dialog__actions">
          <Button variant="secondary" icon="download" disabled={busy} onClick={() => void exportHosts()}>
            Export host metadata
          </Button>
        </div>
        <NoticeLine text={notice} className="import-export__notice" />
      </section>
    </Dialog>
  );
}
