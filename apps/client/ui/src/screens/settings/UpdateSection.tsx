// The release information and, in a build with an update channel, the update check and install.
import { useEffect, useState } from "react";
import { callCommand, errorText, hasShell } from "../../api/shell";
import { installUpdate } from "../../shared/update";
import { Button } from "../../ui/Button";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check } from "../../ui/Field";
import {
  CHECKING, checkResultLine, INSTALLING, NO_UPDATE_CHANNEL, releaseNotes, versionLine,
  type AvailableUpdate, type ReleaseInfo,
} from "./settings";

export interface UpdateSectionProps {
  editorFlush: (() => Promise<void>) | null;
  setAppError: (text: string) => void;
  onBusy: (busy: boolean) => void;
}

export function UpdateSection({ editorFlush, setAppError, onBusy }: UpdateSectionProps) {
  const shellPresent = hasShell();
  const [info, setInfo] = useState<ReleaseInfo | null>(null);
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [approved, setApproved] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!shellPresent) return;
    let live = true;
    callCommand("app_release_info").then(
      (reply) => live && setInfo(reply),
      (failure) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, [shellPresent]);

  // One action at a time; the dialog is told so that it stays open meanwhile.
  const run = async (startLine: string, action: () => Promise<string>) => {
    if (busy) return;
    setBusy(true);
    onBusy(true);
    setError("");
    setStatus(startLine);
    try {
      setStatus(await action());
    } catch (failure) {
      setStatus("");
      setError(errorText(failure));
    } finally {
      setBusy(false);
      onBusy(false);
    }
  };

  const check = () =>
    run(CHECKING, async () => {
      const found = await callCommand("app_check_update");
      setUpdate(found);
      setApproved(false);
      return checkResultLine(found);
    });

  const install = () =>
    run(INSTALLING, async () => {
      await installUpdate({ call: (command) => callCommand(command), editorFlush, setAppError });
      return INSTALLING;
    });

  const openLink = (kind: "website" | "feedback") => {
    setError("");
    callCommand("app_open_release_link", { kind }).catch((failure) => setError(errorText(failure)));
  };

  return (
    <section className="settings-section settings-updates" aria-labelledby="settings-updates-title">
      <h3 id="settings-updates-title">Tolvane SSH</h3>
      <p className="settings-version">{versionLine(info, shellPresent)}</p>
      {info && !info.updatesEnabled ? <p className="settings-hint">{NO_UPDATE_CHANNEL}</p> : null}
      {info?.updatesEnabled ? (
        <div className="settings-update">
          <Button onClick={() => void check()} disabled={busy} icon="refresh-cw">
            Check for updates
          </Button>
          <p className="settings-status" role="status" aria-live="polite">
            {status}
          </p>
          {update ? (
            <>
              <p className="settings-update__notes">{releaseNotes(update)}</p>
              <Check
                label="Save local editor drafts, end SSH sessions and tunnels, and restart to update. Drafts are not uploaded to servers."
                checked={approved}
                disabled={busy}
                onChange={setApproved}
              />
              <Button variant="primary" icon="download" disabled={!approved || busy} onClick={() => void install()}>
                Install update and restart
              </Button>
            </>
          ) : null}
        </div>
      ) : null}
      <ErrorLine text={error} />
      <p className="settings-hint">
        Feedback: describe what happened, what you expected, and your app version. Leave out credentials, private
        hostnames, and terminal output.
      </p>
      <div className="settings-links">
        {info?.websiteUrl ? (
          <Button variant="ghost" size="small" onClick={() => openLink("website")}>
            Website
          </Button>
        ) : null}
        {info?.feedbackUrl ? (
          <Button variant="ghost" size="small" onClick={() => openLink("feedback")}>
            Report an issue
          </Button>
        ) : null}
      </div>
    </section>
  );
}
