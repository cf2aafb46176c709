import { useEffect, useState } from "react";
import { Button } from "../../ui/Button";
import { Check } from "../../ui/Field";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";
import { Marked } from "../../ui/Marked";
import { endpoint, type SessionView } from "./tabs";

export interface HostKeyAnswer {
  allow: boolean;
  remember: boolean;
  replace: boolean;
}

// The review of a server key the vault does not know yet (or that differs from the one it knows).
export function HostKeyDialog({ view, busy, onDecide }: { view: SessionView; busy: boolean; onDecide: (answer: HostKeyAnswer) => void }) {
  const prompt = view.prompt!;
  const changed = prompt.previous.length > 0;
  const [remember, setRemember] = useState(true);
  const [replace, setReplace] = useState(false);
  // A different row or key is a different question: nothing ticked for the last one carries over.
  useEffect(() => {
    setRemember(true);
    setReplace(false);
  }, [view.id, prompt.fingerprint]);

  const reject = () => onDecide({ allow: false, remember, replace });
  return (
    <Dialog title={changed ? "The server key has changed" : "Verify this server"} busy={busy} onClose={reject} className={changed ? "hostkey-dialog is-changed" : "hostkey-dialog"}>
      <p>
        Compare this fingerprint with the server administrator or a trusted source before connecting to{" "}
        <strong>
          <Marked text={endpoint(view)} />
        </strong>
      </p>
      <dl className="hostkey-dialog__key">
        <dt>{prompt.algorithm}</dt>
        <dd className="hostkey-dialog__fingerprint">{prompt.fingerprint}</dd>
      </dl>
      {changed ? (
        <>
          <p className="hostkey-dialog__warning" role="alert">
            <Icon id="circle-alert" />
            A different key is already saved for this endpoint. A changed key can indicate a server rebuild or an intercepted connection.
          </p>
          <ul className="hostkey-dialog__previous">
            {prompt.previous.map((key) => (
              <li key={key}>{key}</li>
            ))}
          </ul>
          <Check label="I verified this change with a trusted source." checked={replace} disabled={busy} onChange={setReplace} />
        </>
      ) : null}
      <Check label="Remember this key in my encrypted vault." checked={remember} disabled={busy} onChange={setRemember} />
      <div className="tv-dialog__actions">
        <Button variant="secondary" disabled={busy} onClick={reject}>
          Reject
        </Button>
        <Button variant="primary" busy={busy} disabled={changed && !replace} onClick={() => onDecide({ allow: true, remember, replace })}>
          Trust &amp; connect
        </Button>
      </div>
    </Dialog>
  );
}
