import { useState } from "react";
import type { Snapshot, Snippet } from "../../api/types";
import { CommandPreview } from "./CommandPreview";
import { LibraryDialog } from "./LibraryDialog";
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
  onClose,
}: {
  open: boolean;
  snapshot: Snapshot;
  adoptSnapshot: (snapshot: Snapshot) => void;
  terminals: TerminalAccess;
  onClose: () => void;
}) {
  const [preview, setPreview] = useState<Snippet | null>(null);
  return (
    <>
      {open ? (
        <LibraryDialog
          snapshot={snapshot}
          adoptSnapshot={adoptSnapshot}
          onPreview={(item) => {
            setPreview(item);
            onClose();
          }}
          onClose={onClose}
        />
      ) : null}
      {preview ? <CommandPreview key={`${preview.id}:${preview.label}`} item={preview} terminals={terminals} onClose={() => setPreview(null)} /> : null}
    </>
  );
}
