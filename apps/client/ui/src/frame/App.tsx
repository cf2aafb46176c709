import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { callCommand, errorText, hasShell, listenEvent, type Unlisten } from "../api/shell";
import type { Snapshot } from "../api/records";
import type { StartupFacts } from "../api/types";
import { Gateway } from "../screens/vault/Gateway";
import { RecoveryKeyDialog } from "../screens/vault/RecoveryKeyDialog";
import { watchActivity } from "./activity";
import { adoptIfNewer, createAdopter } from "./adoption";
import { exportSentence, saveDownload } from "../shared/download";
import { lockWorkspace } from "./lock";
import { createQuitSequence, QUIT_FAILED } from "./quit";
import { closeShell } from "../screens/editor/closeProtection";
import { pageCarry } from "../shared/draftCarry";
import { UnstoredDraftsDialog } from "./UnstoredDraftsDialog";
import type { Startup } from "./startup";
import { takeHeldActions } from "../shared/held";
import { afterNextPaint, loadedWorkspaceModule, loadWorkspaceModule } from "./workspaceModule";

export const LOCK_EVENTS_UNAVAILABLE = "Native lock notifications are unavailable. Close and reopen the app.";
export const QUIT_PROTECTION_UNAVAILABLE = "Editor quit protection unavailable: ";
export const EDITOR_RECOVERY_NEEDED =
  "An editor draft is encrypted in this running app but could not be saved to disk. Unlock the workspace and save it to the server or discard it before quitting.";
const AGENT_ACTIVITY_INTERVAL_MS = 1800;

type Phase = { kind: "loading" } | { kind: "failed"; text: string } | { kind: "ready" };

function LoadingScreen() {
  return (
    <main className="loading-screen" aria-busy="true">
      <p>Opening your workspace…</p>
    </main>
  );
}

function FailureScreen({ text }: { text: string }) {
  return (
    <main className="loading-screen">
      <p className="error" role="alert">
        {text}
      </p>
    </main>
  );
}

export interface AppProps {
  startup: Promise<Startup>;
  // The start-up facts the document came with: when locked, the first render is already the gateway.
  given?: StartupFacts | null;
  native?: boolean;
}

// Long enough to read a path.
const APP_NOTICE_MS = 10_000;

export function App({ startup, given = null, native = hasShell() }: AppProps) {
  const [phase, setPhase] = useState<Phase>(given?.locked ? { kind: "ready" } : { kind: "loading" });
  const [startupStatus, setStartupStatus] = useState<StartupFacts | null>(given?.locked ? given : null);
  const [held, setHeld] = useState<Snapshot | null>(null);
  const [lockGeneration, setLockGeneration] = useState(0);
  const [pendingAgentRequests, setPendingAgentRequests] = useState(0);
  const [appError, setAppError] = useState("");
  // What an action that ended outside its dialog did (an export, say); goes by itself.
  const [appNotice, setAppNotice] = useState("");
  useEffect(() => {
    if (!appNotice) return;
    const timer = setTimeout(() => setAppNotice(""), APP_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [appNotice]);
  const [recoveryKeyToShow, setRecoveryKeyToShow] = useState("");
  // Raised when the recovery key dialog closes, so that typing reaches the workspace beneath it.
  const [workspaceFocusRequest, setWorkspaceFocusRequest] = useState(0);
  const [workspaceModule, setWorkspaceModule] = useState(loadedWorkspaceModule);
  const [workspaceModuleError, setWorkspaceModuleError] = useState("");
  // A quit or window close held back while only this page keeps drafts from before a lock.
  const [heldQuit, setHeldQuit] = useState<"exit" | "close" | null>(null);

  const generationRef = useRef(0);
  const heldRef = useRef<Snapshot | null>(null);
  heldRef.current = held;
  // Registered by the workspace's editor: pushes the recovery drafts and waits for pending saves.
  const editorFlushRef = useRef<(() => Promise<void>) | null>(null);
  const registerEditorFlush = useCallback((flush: (() => Promise<void>) | null) => {
    editorFlushRef.current = flush;
  }, []);

  // Unlocked, the workspace's editor stores every draft before a quit; locked, drafts the page carries
  // could only be lost, so the user is asked first.
  const holdQuit = useCallback((kind: "exit" | "close") => {
    if (heldRef.current !== null || pageCarry.drafts.length === 0) return false;
    setHeldQuit(kind);
    return true;
  }, []);

  // A gateway from the document takes what was held for it when it mounts; without one (a document that
  // came with the loading screen) nothing is left to hold for.
  useLayoutEffect(() => void takeHeldActions(), []);

  useEffect(() => {
    let live = true;
    startup.then(
      (result) => {
        if (!live) return;
        setStartupStatus(result.status);
        setHeld(result.snapshot);
        setPhase({ kind: "ready" });
      },
      (failure) => live && setPhase({ kind: "failed", text: errorText(failure) }),
    );
    return () => {
      live = false;
    };
  }, [startup]);

  // Created afresh with each render, carrying that render's lock generation.
  const adoptSnapshot = createAdopter(lockGeneration, () => generationRef.current, setHeld);

  const dropWorkspace = useCallback(() => {
    generationRef.current += 1;
    setLockGeneration(generationRef.current);
    setHeld(null);
    setRecoveryKeyToShow("");
    setPendingAgentRequests(0);
    setAppError("");
    setAppNotice("");
  }, []);

  const runLock = useCallback(
    (flush: boolean) =>
      lockWorkspace(flush, {
        editorFlush: editorFlushRef.current,
        dropWorkspace,
        callLock: () => callCommand("vault_lock").then(() => undefined),
        markLocked: () => setStartupStatus((status) => ({ vaultExists: status?.vaultExists ?? true, locked: true })),
        setAppError,
      }),
    [dropWorkspace],
  );

  // Events that matter while the page is open.
  useEffect(() => {
    if (!hasShell()) return;
    const unlisteners: Unlisten[] = [];
    let live = true;
    const keep = (unlisten: Unlisten) => (live ? unlisteners.push(unlisten) : unlisten());
    const quit = createQuitSequence({
      target: window,
      editorFlush: () => editorFlushRef.current,
      callExit: () => callCommand("app_exit").then(() => undefined),
      setAppError,
      holdBack: () => holdQuit("exit"),
    });
    listenEvent("vault-locked", () => void runLock(false)).then(keep, () => live && setAppError(LOCK_EVENTS_UNAVAILABLE));
    listenEvent("app-close-requested", () => void quit()).then(keep, (failure) =>
      live && setAppError(QUIT_PROTECTION_UNAVAILABLE + errorText(failure)),
    );
    listenEvent("editor-recovery-needed", () => setAppError(EDITOR_RECOVERY_NEEDED)).then(keep, (failure) =>
      live && setAppError(QUIT_PROTECTION_UNAVAILABLE + errorText(failure)),
    );
    return () => {
      live = false;
      unlisteners.splice(0).forEach((unlisten) => unlisten());
    };
  }, [runLock, holdQuit]);

  // Locked after a lock in this page, the window's close comes here first: the workspace's own close
  // protection went with it, and drafts may be waiting in the page.
  const unlocked = held !== null;
  useEffect(() => {
    const shell = closeShell();
    if (unlocked || lockGeneration === 0 || !shell) return;
    let live = true;
    let remove: (() => void) | null = null;
    const onClose = () => {
      if (!holdQuit("close")) shell.destroyWindow().catch((failure) => setAppError(QUIT_FAILED + errorText(failure)));
    };
    Promise.resolve(shell.onCloseRequested(onClose)).then(
      (unlisten) => (live ? (remove = unlisten) : unlisten()),
      (failure) => live && setAppError(QUIT_PROTECTION_UNAVAILABLE + errorText(failure)),
    );
    return () => {
      live = false;
      remove?.();
    };
  }, [unlocked, lockGeneration, holdQuit]);

  const discardAndQuit = async (kind: "exit" | "close") => {
    pageCarry.drafts = [];
    try {
      if (kind === "close") await closeShell()?.destroyWindow();
      else await callCommand("app_exit");
    } catch (failure) {
      setAppError(QUIT_FAILED + errorText(failure));
    }
    setHeldQuit(null);
  };

  // The workspace's module: fetched once the gateway has been painted, or at once when a snapshot is held
  // before it arrived.
  const ready = phase.kind === "ready";
  useEffect(() => {
    if (!ready || workspaceModule) return;
    let live = true;
    const adopt = () =>
      loadWorkspaceModule().then(
        (module) => live && setWorkspaceModule(() => module),
        (failure) => live && setWorkspaceModuleError(errorText(failure)),
      );
    if (unlocked) void adopt();
    else afterNextPaint(() => live && void adopt());
    return () => {
      live = false;
    };
  }, [ready, unlocked, workspaceModule]);

  // While a snapshot is held: activity reporting, the agent activity loop and "sync-updated".
  useEffect(() => {
    if (!unlocked || !hasShell()) return;
    const generation = generationRef.current;
    const current = () => generationRef.current;
    const stopActivity = watchActivity(window, () => {
      callCommand("workspace_activity").catch(() => {});
    });

    let timer: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    const agentRound = async () => {
      try {
        const activity = await callCommand("agent_activity");
        if (stopped || current() !== generation) return;
        setPendingAgentRequests(activity.pending);
        const heldRevision = heldRef.current?.revision ?? -1;
        if (activity.revision > heldRevision) {
          const snapshot = await callCommand("vault_snapshot");
          adoptIfNewer(generation, current, setHeld)(snapshot);
        }
      } catch {
        // The loop keeps its cadence and stays silent.
      }
      if (!stopped) timer = setTimeout(() => void agentRound(), AGENT_ACTIVITY_INTERVAL_MS);
    };
    void agentRound();

    let unlistenSync: Unlisten | null = null;
    const adopt = createAdopter(generation, current, setHeld);
    listenEvent("sync-updated", () => {
      callCommand("vault_snapshot").then(adopt, () => {});
    }).then(
      (unlisten) => (stopped ? unlisten() : (unlistenSync = unlisten)),
      () => {},
    );

    return () => {
      stopped = true;
      stopActivity();
      if (timer) clearTimeout(timer);
      unlistenSync?.();
    };
  }, [unlocked, lockGeneration]);

  const exportVault = () => {
    callCommand("vault_backup").then(
      async (text) => {
        const said = exportSentence("Encrypted vault export", await saveDownload(text, "tolvane-ssh-vault.json", "application/json"));
        if (said && "error" in said) setAppError(said.error);
        else if (said) setAppNotice(said.notice);
      },
      (failure) => setAppError(errorText(failure)),
    );
  };

  if (phase.kind === "loading") return <LoadingScreen />;
  if (phase.kind === "failed") return <FailureScreen text={phase.text} />;

  const MainLayout = workspaceModule?.MainLayout;
  return (
    <>
      {held && !MainLayout ? (
        workspaceModuleError ? <FailureScreen text={workspaceModuleError} /> : <LoadingScreen />
      ) : held && MainLayout ? (
        <MainLayout
          key={lockGeneration}
          snapshot={held}
          pendingAgentRequests={pendingAgentRequests}
          appError={appError}
          setAppError={setAppError}
          appNotice={appNotice}
          setAppNotice={setAppNotice}
          onLock={() => void runLock(true)}
          onExportVault={exportVault}
          adoptSnapshot={adoptSnapshot}
          registerEditorFlush={registerEditorFlush}
          focusRequest={workspaceFocusRequest}
        />
      ) : (
        <Gateway
          key={lockGeneration}
          vaultExists={startupStatus?.vaultExists ?? false}
          native={native}
          appError={appError}
          onUnlocked={(snapshot) => {
            if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
            window.scrollTo(0, 0);
            setHeld(snapshot);
            setStartupStatus({ vaultExists: true, locked: false });
            setAppError("");
          }}
          onRecoveryKey={setRecoveryKeyToShow}
          onArchived={() => setStartupStatus({ vaultExists: false, locked: true })}
        />
      )}
      {heldQuit && !held ? (
        <UnstoredDraftsDialog drafts={pageCarry.drafts} onKeep={() => setHeldQuit(null)} onDiscard={() => void discardAndQuit(heldQuit)} />
      ) : null}
      {recoveryKeyToShow ? (
        <RecoveryKeyDialog recoveryKey={recoveryKeyToShow} onDone={() => {
            setRecoveryKeyToShow("");
            setWorkspaceFocusRequest((n) => n + 1);
          }}
        />
      ) : null}
    </>
  );
}
