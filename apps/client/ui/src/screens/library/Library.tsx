import { useEffect, useRef, useState } from "react";
import type { Snapshot, Snippet } from "../../api/records";
import { CommandView } from "../agents/CommandView";
import { Toast } from "../../ui/Toast";
import { CommandPreview } from "./CommandPreview";
import { LibraryDialog } from "./LibraryDialog";
import { newItem } from "./library";
import type { TerminalAccess } from "./preview";

// Until the workspace lends its sessions there is nothing to send to: the preview says to connect a host.
export const NO_TERMINALS: TerminalAccess = {
  sessions: [],
  activeSessionId: null,
  send: () => Promise.reject(new Error("Connect a host before sending this command.")),
};

// The library dialog and the command preview it opens. Previewing closes the library so the terminal the
// command goes to is in view once it is sent.
export function Library({
  open,
  snapshot,
  adoptSnapshot,
  terminals,
  composeRequest = 0,
  previewRequest = null,
  onClose,
}: {
  open: boolean;
  snapshot: Snapshot;
  adoptSnapshot: (snapshot: Snapshot) => void;
  terminals: TerminalAccess;
  // Rises with each "Compose command" of the workspace: a preview of a command typed on the spot.
  composeRequest?: number;
  // A command handed over by another screen; each new request opens its preview.
  previewRequest?: { item: Snippet; request: number } | null;
  onClose: () => void;
}) {
  const [preview, setPreview] = useState<{ item: Snippet; compose: boolean; request: number } | null>(null);
  const [running, setRunning] = useState<{ id: string; hostLabel: string } | null>(null);
  // The result view closes once its result is saved as a note; the sentence saying so stays here.
  const [notice, setNotice] = useState("");
  const requests = useRef(0);
  const show = (item: Snippet, compose: boolean) => setPreview({ item, compose, request: ++requests.current });
  const lastCompose = useRef(composeRequest);
  useEffect(() => {
    if (composeRequest === lastCompose.current) return;
    lastCompose.current = composeRequest;
    show(newItem("command"), true);
  }, [composeRequest]);
  const lastPreview = useRef(previewRequest);
  useEffect(() => {
    if (!previewRequest || previewRequest === lastPreview.current) return;
    lastPreview.current = previewRequest;
    show(previewRequest.item, false);
  }, [previewRequest]);
  return (
    <>
      {open ? (
        <LibraryDialog
          snapshot={snapshot}
          adoptSnapshot={adoptSnapshot}
          onPreview={(item) => {
            show(item, false);
            onClose();
          }}
          onClose={onClose}
        />
      ) : null}
      {preview ? (
        <CommandPreview
          key={preview.request}
          item={preview.item}
          compose={preview.compose}
          terminals={terminals}
          onClose={() => setPreview(null)}
          onRunStarted={(job) => {
            setPreview(null);
            setNotice("");
            setRunning({ id: job.id, hostLabel: job.hostLabel });
          }}
        />
      ) : null}
      {running ? (
        <CommandView
          key={running.id}
          id={running.id}
          hostLabel={running.hostLabel}
          adoptSnapshot={adoptSnapshot}
          onClose={() => setRunning(null)}
          onSaved={(text) => {
            setRunning(null);
            setNotice(text);
          }}
        />
      ) : null}
      <Toast text={notice} onDismiss={() => setNotice("")} />
    </>
  );
}
