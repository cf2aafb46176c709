// A command the user runs in a separate shell: followed until it ends, then shown as its result. Closing
// the view leaves the command running; its result stays in Agent access.
import { useEffect, useRef, useState } from "react";
import { callCommand, errorText } from "../../api/shell";
import type { Snapshot } from "../../api/records";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { NoticeLine } from "../../ui/NoticeLine";
import { stateLabel, type Job } from "./agents";
import { ResultView } from "./ResultView";

const POLL_RUNNING_MS = 500;

// `onSaved` takes the sentence to show once the result is saved as a note, as the view closes then.
export function CommandView({
  id,
  hostLabel,
  adoptSnapshot,
  onClose,
  onSaved,
}: {
  id: string;
  hostLabel: string;
  adoptSnapshot: (snapshot: Snapshot) => void;
  onClose: () => void;
  onSaved: (notice: string) => void;
}) {
  const [job, setJob] = useState<Job | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const reply = await callCommand("agent_job", { id });
        if (!live.current) return;
        setJob(reply);
        if (reply.state === "running" || reply.state === "pending") timer = setTimeout(() => void poll(), POLL_RUNNING_MS);
      } catch (failure) {
        // Following stops at the first failure, which is shown.
        if (live.current) setError(errorText(failure));
      }
    };
    void poll();
    return () => {
      live.current = false;
      clearTimeout(timer);
    };
  }, [id]);

  const cancel = async () => {
    setError("");
    try {
      await callCommand("command_cancel", { id });
      if (live.current) setNotice("Cancellation requested. Remote completion may remain unknown.");
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
  };

  if (job?.result) return <ResultView job={job} adoptSnapshot={adoptSnapshot} onClose={onClose} onSaved={onSaved} />;

  return (
    <Dialog title={`Command · ${hostLabel}`} onClose={onClose} className="agent-dialog">
      <p aria-busy={job?.state === "running" || undefined}>{!job || job.state === "running" ? "Running in a separate shell…" : stateLabel(job.state)}</p>
      <p className="agent-hint">Results are retained in Agent access → saved results. Closing this view keeps the command running.</p>
      <ErrorLine text={job?.error ?? ""} />
      <ErrorLine text={error} />
      <NoticeLine text={notice} className="agent-notice" />
      {job?.state === "running" ? (
        <div className="tv-dialog__actions">
          <Button onClick={() => void cancel()}>Cancel command</Button>
        </div>
      ) : null}
    </Dialog>
  );
}
