import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { Host, Snapshot, Snippet } from "../api/records";
import { isShortcut } from "../shared/shortcuts";
import { ErrorLine } from "../ui/ErrorLine";
import { Toast } from "../ui/Toast";
import { editorHasContent } from "../screens/editor/documents";
import { EditorStage } from "../screens/editor/EditorStage";
import { useEditorDocuments } from "../screens/editor/useEditorDocuments";
import { useWorkspacePanels } from "./workspacePanels";
import { AgentScreen } from "../screens/agents/AgentScreen";
import { AiScreen } from "../screens/ai/AiScreen";
import { HostScreens } from "./HostScreens";
import type { QuickConnectRequest } from "../screens/hosts/rules";
import { Library, NO_TERMINALS } from "../screens/library/Library";
import { sessionTabNames, type TerminalAccess } from "../screens/library/preview";
import { SettingsScreen } from "../screens/settings/SettingsScreen";
import { SyncScreen } from "../screens/sync/SyncScreen";
import { Sidebar, type SideScreen } from "./Sidebar";
import { Workspace } from "../screens/workspace/Workspace";
import { onKept, takeKept } from "../shared/keptForUnlock";

const NARROW_QUERY = "(max-width: 760px)";

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(NARROW_QUERY).matches ?? false);
  useEffect(() => {
    const query = window.matchMedia?.(NARROW_QUERY);
    if (!query) return;
    const follow = () => setNarrow(query.matches);
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, []);
  return narrow;
}

export interface MainLayoutProps {
  snapshot: Snapshot;
  pendingAgentRequests: number;
  appError: string;
  setAppError: (text: string) => void;
  appNotice?: string;
  setAppNotice?: (text: string) => void;
  onLock: () => void;
  onExportVault: () => void;
  // The frame's adoption rule, for the workspace's snapshot replies.
  adoptSnapshot: (snapshot: Snapshot) => void;
  // The frame's `editorFlush` slot, filled while the workspace is shown.
  registerEditorFlush?: (flush: (() => Promise<void>) | null) => void;
  // Rises when a dialog of the frame closed over the workspace.
  focusRequest?: number;
}

export function MainLayout({
  snapshot,
  pendingAgentRequests,
  appError,
  setAppError,
  appNotice = "",
  setAppNotice = () => {},
  onLock,
  onExportVault,
  adoptSnapshot,
  registerEditorFlush,
  focusRequest,
}: MainLayoutProps) {
  const narrow = useNarrow();
  const editor = useEditorDocuments({ adoptSnapshot, registerFlush: registerEditorFlush });
  const editorShown = useSyncExternalStore(editor.subscribe, () => editorHasContent(editor.getState()));
  const panels = useWorkspacePanels(editor);
  const selectTabRef = useRef<((id: string) => void) | null>(null);
  const [overlayOpen, setOverlayOpen] = useState(false);
  const [toggleRequest, setToggleRequest] = useState(0);
  const [screen, setScreen] = useState<SideScreen | null>(null);
  const [hostToEdit, setHostToEdit] = useState<Host | null>(null);
  const [hostToOpen, setHostToOpen] = useState<{ host: Host; request: number } | null>(null);
  // The workspace takes quick-connect targets once it is shown.
  const quickConnectRef = useRef<((request: QuickConnectRequest) => Promise<void>) | null>(null);
  const registerQuickConnect = useCallback((connect: ((request: QuickConnectRequest) => Promise<void>) | null) => {
    quickConnectRef.current = connect;
  }, []);
  const toggleRef = useRef<HTMLButtonElement>(null);
  const [terminals, setTerminals] = useState<TerminalAccess>(NO_TERMINALS);
  const [composeRequest, setComposeRequest] = useState(0);
  // A command handed over by another screen (an AI suggestion) for the command preview.
  const [previewRequest, setPreviewRequest] = useState<{ item: Snippet; request: number } | null>(null);
  const lockRef = useRef(onLock);
  lockRef.current = onLock;

  // L locks from anywhere, dialogs included, so it is taken in the capture phase.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isShortcut(event, "l")) return;
      event.preventDefault();
      event.stopPropagation();
      lockRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  // What a transfer answered after its panel had gone, shown once the workspace is here (after an unlock).
  useEffect(() => {
    const show = () => {
      const kept = takeKept();
      if (kept.length > 0) setAppError(kept.join(" · "));
    };
    show();
    return onKept(show);
  }, [setAppError]);

  const toggleHosts = () => {
    if (narrow) setOverlayOpen((open) => !open);
    else setToggleRequest((n) => n + 1);
  };

  return (
    <div className={narrow ? "main-layout is-narrow" : "main-layout"}>
      <Sidebar
        snapshot={snapshot}
        pendingAgentRequests={pendingAgentRequests}
        narrow={narrow}
        overlayOpen={overlayOpen}
        toggleRequest={toggleRequest}
        onCloseOverlay={() => setOverlayOpen(false)}
        onOpenHost={(host) => {
          setHostToOpen((last) => ({ host, request: (last?.request ?? 0) + 1 }));
          if (narrow) setOverlayOpen(false);
        }}
        onEditHost={(host) => {
          setHostToEdit(host);
          setScreen("hostEditor");
        }}
        onOpen={(next) => {
          setHostToEdit(null);
          setScreen(next);
        }}
        onExportVault={onExportVault}
        onLock={onLock}
        hostsToggle={() => toggleRef.current}
      />
      <div className="workspace-frame">
        <ErrorLine text={appError} className="app-error" />
        <Toast text={appNotice} onDismiss={() => setAppNotice("")} />
        <Workspace
          snapshot={snapshot}
          narrow={narrow}
          adoptSnapshot={adoptSnapshot}
          hostToOpen={hostToOpen}
          focusRequest={focusRequest}
          registerQuickConnect={registerQuickConnect}
          onAddHost={() => {
            setHostToEdit(null);
            setScreen("hostEditor");
          }}
          onQuickConnect={() => setScreen("quickConnect")}
          onToggleHosts={toggleHosts}
          hostsToggleRef={toggleRef}
          registerTerminals={setTerminals}
          onCompose={() => setComposeRequest((n) => n + 1)}
          editor={editorShown ? <EditorStage editor={editor} onActivateSession={(id) => selectTabRef.current?.(id)} /> : undefined}
          onOpenPath={(id, path) => void editor.openPath(id, path)}
          sidePanel={panels.sidePanel}
          fileFinder={panels.fileFinder}
          onSessionsChange={(views, activeId, selectTab) => {
            selectTabRef.current = selectTab;
            editor.syncSessions(views, activeId);
          }}
        />
      </div>
      <HostScreens
        screen={screen}
        host={hostToEdit}
        snapshot={snapshot}
        adoptSnapshot={adoptSnapshot}
        setAppError={setAppError}
        setAppNotice={setAppNotice}
        onClose={() => setScreen(null)}
        onQuickConnect={async (request) => {
          if (!quickConnectRef.current) throw new Error("The workspace is not ready yet.");
          await quickConnectRef.current(request);
        }}
      />
      <Library open={screen === "library"} snapshot={snapshot} adoptSnapshot={adoptSnapshot} terminals={terminals} composeRequest={composeRequest} previewRequest={previewRequest} onClose={() => setScreen(null)} />
      {screen === "settings" ? (
        <SettingsScreen editorFlush={editor.flushDrafts} setAppError={setAppError} onClose={() => setScreen(null)} />
      ) : null}
      {screen === "ai" ? (
        <AiScreen
          adoptSnapshot={adoptSnapshot}
          onClose={() => setScreen(null)}
          onOpenAgentAccess={() => setScreen("agentAccess")}
          onPreview={(item) => {
            setScreen(null);
            setPreviewRequest((current) => ({ item, request: (current?.request ?? 0) + 1 }));
          }}
        />
      ) : null}
      {screen === "agentAccess" || screen === "agentRequests" ? (
        <AgentScreen hosts={snapshot.hosts} tabNames={sessionTabNames(terminals)} adoptSnapshot={adoptSnapshot} onClose={() => setScreen(null)} />
      ) : null}
      {screen === "sync" ? (
        <SyncScreen snapshotRevision={snapshot.revision} adoptSnapshot={adoptSnapshot} onLock={onLock} onClose={() => setScreen(null)} />
      ) : null}
    </div>
  );
}
