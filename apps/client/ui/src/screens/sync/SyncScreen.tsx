// "Your sync service": connect the vault to a sync service, sign in, pair devices, sync, pause, rotate the
// encryption key, settle conflicts and remove devices.
import { useCallback, useEffect, useRef, useState } from "react";
import { BROWSER_SENTENCE, callCommand, errorText, hasShell, listenEvent, type Unlisten } from "../../api/shell";
import type { Snapshot } from "../../api/records";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check } from "../../ui/Field";
import { useReveal } from "../../ui/useReveal";
import { ConfigureServiceForm, SignInForms } from "./SyncForms";
import { ConflictSection, PairDisclosure, RemoveDeviceDisclosure, RotateDisclosure } from "./SyncSections";
import {
  approveAction,
  AUTOMATIC_HINT,
  CODE_MAX_LENGTH,
  configurationFrom,
  controlsFor,
  footerStatus,
  INTRO,
  OPENING,
  PASSWORD_LENGTH,
  pauseLabel,
  refreshAfterFailure,
  resolveAction,
  revisionLine,
  runSyncAction,
  withinLength,
  withoutRequest,
  type ConfigureForm,
  type PendingEnrollment,
  type SyncAction,
  type SyncView,
  type VerificationMethod,
} from "./sync";
import "./sync.css";

export interface SyncScreenProps {
  // The revision of the snapshot the page holds: a conflict choice names it so that the core refuses a
  // choice made against an older vault.
  snapshotRevision: number;
  adoptSnapshot: (snapshot: Snapshot) => void;
  onLock: () => void;
  onClose: () => void;
}

export function SyncScreen({ snapshotRevision, adoptSnapshot, onLock, onClose }: SyncScreenProps) {
  const [view, setView] = useState<SyncView | null>(null);
  const [openError, setOpenError] = useState("");
  const [busy, setBusyState] = useState(false);
  const [error, setError] = useState("");
  const [password, setPassword] = useState("");
  const [method, setMethod] = useState<VerificationMethod>("TOTP");
  const [code, setCode] = useState("");
  const [requests, setRequests] = useState<PendingEnrollment[] | null>(null);
  const [requestsError, setRequestsError] = useState("");
  // The error line sits above the disclosures: a refusal of an action pressed in one of them (an approval, a
  // rotation, a removal) is brought into view.
  const refused = useReveal<HTMLParagraphElement>();
  // Replies that arrive after the screen closed are dropped.
  const liveRef = useRef(true);
  // One action at a time, also against a second click before the busy state has rendered.
  const busyRef = useRef(false);
  const adoptRef = useRef(adoptSnapshot);
  adoptRef.current = adoptSnapshot;

  const setBusy = useCallback((next: boolean) => {
    busyRef.current = next;
    if (liveRef.current) setBusyState(next);
  }, []);
  const showView = useCallback((next: SyncView) => liveRef.current && setView(next), []);
  const adopt = useCallback((snapshot: Snapshot) => liveRef.current && adoptRef.current(snapshot), []);

  useEffect(() => {
    liveRef.current = true;
    if (!hasShell()) {
      setOpenError(BROWSER_SENTENCE);
      return;
    }
    callCommand("sync_status").then(showView, (failure) => liveRef.current && setOpenError(errorText(failure)));
    // This subscription's own flag: a late subscription of an earlier mount is dropped, not kept.
    let subscribed = true;
    let unlisten: Unlisten | null = null;
    listenEvent("sync-updated", () => {
      callCommand("sync_status").then(showView, () => {});
    }).then(
      (stop) => (subscribed ? (unlisten = stop) : stop()),
      () => {},
    );
    return () => {
      subscribed = false;
      liveRef.current = false;
      unlisten?.();
    };
  }, [showView]);

  const run = async (action: SyncAction): Promise<boolean> => {
    if (busyRef.current) return false;
    return runSyncAction(action, {
      call: callCommand,
      setBusy,
      setError: (text) => {
        if (!liveRef.current) return;
        setError(text);
        if (text) refused.reveal();
      },
      setView: showView,
      adoptSnapshot: adopt,
      clearSecrets: () => {
        if (!liveRef.current) return;
        setPassword("");
        setCode("");
      },
      onApproved: (sent) => liveRef.current && setRequests((current) => (current ? withoutRequest(current, sent) : current)),
    });
  };

  const configure = async (form: ConfigureForm) => {
    if (busyRef.current) return;
    setBusy(true);
    setError("");
    try {
      showView(await callCommand("sync_configure", { configuration: configurationFrom(form) }));
    } catch (failure) {
      if (liveRef.current) setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const loadRequests = async () => {
    if (busyRef.current) return;
    setBusy(true);
    setError("");
    setRequestsError("");
    try {
      const listed = await callCommand("sync_pending");
      if (liveRef.current) setRequests(listed);
    } catch (failure) {
      if (liveRef.current) setRequestsError(errorText(failure));
    }
    // Listing may renew the session and save it, so the view and snapshot are read again either way.
    await refreshAfterFailure({ call: callCommand, setView: showView, adoptSnapshot: adopt });
    setBusy(false);
  };

  const controls = view ? controlsFor(view, busy) : null;

  return (
    <Dialog title="Your sync service" busy={busy} onClose={onClose} className="sync-dialog">
      <p className="sync-intro">{INTRO}</p>
      {!view ? (
        openError ? (
          <ErrorLine text={openError} />
        ) : (
          <p className="sync-hint" aria-busy="true">
            {OPENING}
          </p>
        )
      ) : !view.configured ? (
        <ConfigureServiceForm disabled={busy} onSave={(form) => void configure(form)} onEdit={() => setError("")} />
      ) : (
        <>
          <div className="sync-header">
            <p className="sync-stage">{view.stage}</p>
            <p className="sync-server">{view.server}</p>
            <p className="sync-hint">{revisionLine(view)}</p>
          </div>
          <SignInForms
            disabled={busy}
            password={password}
            setPassword={setPassword}
            method={method}
            setMethod={setMethod}
            code={code}
            setCode={setCode}
            onPassword={() => {
              if (withinLength(password, PASSWORD_LENGTH)) void run({ kind: "password", password });
            }}
            onVerify={() => {
              if (withinLength(code, { min: 1, max: CODE_MAX_LENGTH })) void run({ kind: "mfa", method, proof: code });
            }}
          />
          <div className="sync-actions">
            <Button disabled={!controls!.enroll} onClick={() => void run({ kind: "enroll" })}>
              Set up / check device approval
            </Button>
            <Button variant="primary" disabled={!controls!.syncNow} onClick={() => void run({ kind: "sync" })}>
              Sync now
            </Button>
            <Button disabled={!controls!.pause} onClick={() => void run({ kind: "pause", paused: !view.paused })}>
              {pauseLabel(view)}
            </Button>
            <Button disabled={!controls!.logout} onClick={() => void run({ kind: "logout" })}>
              Sign out of service
            </Button>
          </div>
          <div className="sync-automatic">
            <Check
              label="Sync automatically while this app is open and active"
              checked={view.automatic}
              disabled={!controls!.automatic}
              onChange={(enabled) => void run({ kind: "automatic", enabled })}
            />
            <p className="sync-hint">{AUTOMATIC_HINT}</p>
          </div>
          <ErrorLine text={error} ref={refused.ref} />
          {view.conflicts.length > 0 ? (
            <ConflictSection
              conflicts={view.conflicts}
              disabled={busy}
              onResolve={(index, remote) => void run(resolveAction(index, remote, snapshotRevision))}
            />
          ) : null}
          <RotateDisclosure enabled={controls!.rotate} onRotate={() => void run({ kind: "rotate" })} />
          <PairDisclosure
            view={view}
            canLoad={controls!.loadRequests}
            disabled={!controls!.loadRequests}
            requests={requests}
            requestsError={requestsError}
            onLoad={() => void loadRequests()}
            onApprove={(request, fingerprint) => void run(approveAction(request, fingerprint))}
          />
          <RemoveDeviceDisclosure enabled={controls!.revoke} onRevoke={(deviceId) => void run({ kind: "revoke", device_id: deviceId })} />
        </>
      )}
      {!view?.configured ? <ErrorLine text={error} /> : null}
      <footer className="sync-footer">
        <p className="sync-status" role="status" aria-live="polite">
          {footerStatus(view, busy)}
        </p>
        <Button icon="lock-keyhole" onClick={onLock}>
          Lock vault
        </Button>
        <Button variant="primary" disabled={busy} onClick={onClose}>
          Done
        </Button>
      </footer>
    </Dialog>
  );
}
