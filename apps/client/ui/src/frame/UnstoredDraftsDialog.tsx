// Asked when the application is to quit or close while the page alone keeps drafts from before a lock
// (draftCarry.ts): unlocking stores them, discarding lets the quit go ahead without them.
import { useState } from "react";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { Marked } from "../ui/Marked";
import type { Draft } from "../api/records";
import { userAddressPort } from "../shared/endpoint";

export const UNSTORED_DRAFTS_TITLE = "Unsaved editor text";
export const UNSTORED_DRAFTS =
  "The vault locked before these edits were stored as recovery drafts, so only this window keeps them. Unlock to keep them, or discard them and quit.";

export function UnstoredDraftsDialog({ drafts, onKeep, onDiscard }: { drafts: readonly Draft[]; onKeep: () => void; onDiscard: () => void }) {
  const [busy, setBusy] = useState(false);
  return (
    <Dialog title={UNSTORED_DRAFTS_TITLE} onClose={onKeep} busy={busy} className="unstored-drafts">
      <p>{UNSTORED_DRAFTS}</p>
      <ul className="unstored-drafts__files">
        {drafts.map((draft) => (
          <li key={draft.key}>
            <Marked text={draft.path} />
            <span>
              <Marked text={userAddressPort(draft.username, draft.address, draft.port)} />
            </span>
          </li>
        ))}
      </ul>
      <div className="tv-dialog__actions">
        <Button
          variant="danger"
          busy={busy}
          onClick={() => {
            setBusy(true);
            onDiscard();
          }}
        >
          Discard and quit
        </Button>
        <Button variant="primary" onClick={onKeep}>
          Unlock to keep them
        </Button>
      </div>
    </Dialog>
  );
}
