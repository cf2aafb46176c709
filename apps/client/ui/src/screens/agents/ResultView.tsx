// One job's saved result: what ran, where, how it ended and what it printed, with export and save-as-note.
import { useState } from "react";
import { callCommand } from "../../api/shell";
import type { Snapshot } from "../../api/records";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { NoticeLine } from "../../ui/NoticeLine";
import { useAction } from "../../ui/useAction";
import { createdLine, exitLine, requestText, resultNote, type Job } from "./agents";

function ReadOnlyArea({ id, label, value }: { id: string; label: string; value: string }) {
  return (
    <div className="tv-field">
      <label className="tv-field__label" htmlFor={id}>
        {label}
      </label>
      <textarea id={id} className="tv-textarea tv-textarea--mono" rows={5} readOnly spellCheck={false} value={value} />
    </div>
  );
}

// `onSaved` takes the sentence to show once the note is saved, as the view closes then.
export function ResultView({
  job,
  adoptSnapshot,
  onClose,
  onSaved,
}: {
  job: Job;
  adoptSnapshot: (snapshot: Snapshot) => void;
  onClose: () => void;
  onSaved: (notice: string) => void;
}) {
  const [notice, setNotice] = useState("");
  const { busy, error, live, act } = useAction(() => setNotice(""));

  const exportResult = () =>
    act(async () => {
      const path = await callCommand("agent_export_result", { id: job.id });
      if (live.current) setNotice(path === null ? "Export cancelled." : `Result exported to ${path}`);
    });
  const saveNote = () =>
    act(async () => {
      const { snippet, cut } = resultNote(job);
      adoptSnapshot(await callCommand("vault_save_snippet", { snippet }));
      if (live.current) onSaved(cut ? "A shortened result was saved in Commands & notes. Export to keep all available output." : "Result saved in Commands & notes.");
    });

  return (
    <Dialog title={`Result · ${job.hostLabel}`} busy={busy} onClose={onClose} className="agent-dialog">
      <p className="agent-hint">{createdLine(job)}</p>
      <p>{exitLine(job)}</p>
      <ErrorLine text={job.error ?? ""} />
      <p className="agent-hint">Export creates an unencrypted text file at the location you choose.</p>
      <ReadOnlyArea id="agent-result-command" label="Command" value={requestText(job)} />
      <ReadOnlyArea id="agent-result-stdout" label="Standard output" value={job.result?.stdout ?? ""} />
      <ReadOnlyArea id="agent-result-stderr" label="Standard error" value={job.result?.stderr ?? ""} />
      <ErrorLine text={error} />
      <NoticeLine text={notice} className="agent-notice" />
      <div className="tv-dialog__actions">
        <Button disabled={busy} onClick={() => void exportResult()}>
          Export result
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void saveNote()}>
          Save result as note
        </Button>
      </div>
    </Dialog>
  );
}
