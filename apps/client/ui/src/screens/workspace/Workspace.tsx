// The connection workspace: one tab per session slot of the core, their terminals in the pane tree, the
// server key review, one-time credentials and saved layouts. The session rows, the layout opening, the
// header, the toolbar and the keys each live in their own module; this one ties them to the layout state.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { callCommand, errorText } from "../../api/shell";
import type { Host, Snapshot, WorkspaceTemplate } from "../../api/records";
import { focusStayed, handFocus, markFocus, type FocusMark, type FocusRequest } from "../../shared/focus";
import { ErrorLine } from "../../ui/ErrorLine";
import { Button } from "../../ui/Button";
import type { QuickConnectRequest } from "../hosts/rules";
import type { TerminalAccess } from "../library/preview";
import { CredentialPrompt, type OneTimeCredential } from "./CredentialPrompt";
import { EmptyWorkspace } from "./EmptyWorkspace";
import { HostKeyDialog, type HostKeyAnswer } from "./HostKeyDialog";
import { savableViews, templateFromLayout } from "./layouts";
import { PaneArea } from "./PaneArea";
import {
  activateTab,
  closeInLayout,
  effectiveTree,
  EMPTY_LAYOUT,
  parentOrientation,
  phoneFocus,
  setActiveOrientation,
  setRatioAt,
  shownTree,
  splitActive,
  splitCandidate,
  tileAll,
  type Defaults,
  type Layout,
} from "./paneTree";
import { DeleteLayoutDialog, OpenLayoutDialog, SaveLayoutDialog } from "./SavedLayouts";
import { SessionToolbar, type SidePanel } from "./SessionToolbar";
import { footerStatus, tabNames, TAB_LIMIT_REACHED, type SessionView } from "./tabs";
import { TabNameDialog } from "./TabNameDialog";
import { CREDENTIAL_NEEDED, useLayoutOpening, type PromptState } from "./useLayoutOpening";
import { useDirectories, useSessionViews } from "./useSessionViews";
import { useWorkspaceKeys } from "./useWorkspaceKeys";
import { WorkspaceHeader } from "./WorkspaceHeader";
import "./workspace.css";
import { InputQueue } from "./terminal/inputQueue";
import { TerminalScreenKeys } from "./terminal/TerminalScreenKeys";

export type { SidePanel } from "./SessionToolbar";
export const WORKSPACE_GONE = "Workspace locked or closed.";
const SESSION_ENDED = "Session ended.";

// What the side panel of the active connected session gets from the workspace.
export interface SidePanelContext {
  sessionId: string;
  // Whether the session is still connected (a tunnels panel stays a while after it closed).
  connected: boolean;
  terminalDirectory: string | null;
  // The files panel's current directory, kept as the file finder's starting folder.
  onDirectory: (path: string) => void;
}

export interface FinderContext {
  // The active session when connected, else null.
  session: SessionView | null;
  startFolder: string;
  // Brings a session's tab forward without taking focus from where the user is.
  activateSession: (id: string) => void;
  // Called once something was chosen (before onClose).
  onChosen: () => void;
  onClose: () => void;
}

export interface WorkspaceProps {
  snapshot: Snapshot;
  narrow: boolean;
  adoptSnapshot: (snapshot: Snapshot) => void;
  // A sidebar click on a saved host; `request` rises with each click so the same host opens again.
  hostToOpen: { host: Host; request: number } | null;
  // Where the quick-connect dialog hands its target.
  registerQuickConnect: (connect: ((request: QuickConnectRequest) => Promise<void>) | null) => void;
  onAddHost: () => void;
  onQuickConnect: () => void;
  onToggleHosts: () => void;
  hostsToggleRef: React.Ref<HTMLButtonElement>;
  // Receives the connected sessions and a way to type into them, for the library's command preview.
  registerTerminals?: (access: TerminalAccess) => void;
  // Slots the remote files panel, the editor and the command preview fill.
  sidePanel?: (panel: Exclude<SidePanel, null>, context: SidePanelContext) => ReactNode;
  // The file finder, shown by "Find file" and the shortcut P.
  fileFinder?: (context: FinderContext) => ReactNode;
  editor?: ReactNode;
  onCompose?: () => void;
  onOpenPath?: (sessionId: string, path: string) => void;
  // Rises when the page wants typing to reach the workspace again (a dialog over it closed).
  focusRequest?: number;
  // Told of every change of the rows and the active tab, with the way to bring a tab forward.
  onSessionsChange?: (views: SessionView[], activeId: string | null, selectTab: (id: string) => void) => void;
}

type DialogState =
  | { kind: "name"; id: string }
  | { kind: "save"; template: WorkspaceTemplate; excluded: number; revision: number }
  | { kind: "delete"; template: WorkspaceTemplate }
  | { kind: "review"; template: WorkspaceTemplate }
  | null;

export function Workspace(props: WorkspaceProps) {
  const { snapshot, narrow } = props;
  const [layout, setLayout] = useState<Layout>(EMPTY_LAYOUT);
  const [defaults, setDefaults] = useState<Defaults>({ orientation: "columns", ratio: 50 });
  const [focusMode, setFocusMode] = useState(false);
  const [tabTitles, setTabTitles] = useState<Record<string, string>>({});
  const [panelDirectories, setPanelDirectories] = useState<Record<string, string>>({});
  const [finderOpen, setFinderOpen] = useState(false);
  const [sidePanel, setSidePanel] = useState<SidePanel>("files");
  const [workspaceError, setWorkspaceError] = useState("");
  const [focusRequests, setFocusRequests] = useState<Record<string, FocusRequest>>({});
  const [deciding, setDeciding] = useState(false);
  const [prompt, setPrompt] = useState<PromptState | null>(null);
  const [dialog, setDialog] = useState<DialogState>(null);

  const live = useRef(true);
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;
  const areaSize = useRef({ width: 0, height: 0 });
  const queues = useRef(new Map<string, InputQueue>());
  const optionsRef = useRef<HTMLDetailsElement>(null);
  const actionsRef = useRef<HTMLDetailsElement>(null);
  const emptyActionRef = useRef<HTMLButtonElement>(null);

  const installLayout = useCallback((next: Layout) => {
    layoutRef.current = next;
    setLayout(next);
  }, []);

  // The first row becomes active while nothing is.
  const { views, viewsRef, setViews, adoptViews, refreshViews } = useSessionViews(
    live,
    (merged) => {
      if (!layoutRef.current.active && merged.length > 0) installLayout({ ...layoutRef.current, active: merged[0].id });
    },
    setWorkspaceError,
  );

  const queueFor = useCallback((id: string) => {
    let queue = queues.current.get(id);
    if (!queue) {
      queue = InputQueue.forSession(id);
      queues.current.set(id, queue);
    }
    return queue;
  }, []);

  // A request carries the mark of the act that made it (by default, the one being handled now): the
  // terminal may show long after, and takes focus only while focus is still where that act left it.
  const requestFocus = useCallback((id: string, mark: FocusMark = markFocus()) => {
    setFocusRequests((all) => ({ ...all, [id]: { count: (all[id]?.count ?? 0) + 1, mark } }));
  }, []);

  // Typing goes to the active terminal, or without one to the empty workspace's first action; applied
  // after the render, once a closed tab's replacement (or the empty state) is on screen. These hand-overs
  // come after a reply, so they leave alone wherever the user has gone on meanwhile (the files panel's
  // path, the sidebar's search): those keys must not reach the remote shell.
  const [workspaceFocus, setWorkspaceFocus] = useState<FocusRequest | null>(null);
  const focusWorkspace = useCallback((mark: FocusMark) => {
    if (focusStayed(mark)) setWorkspaceFocus((old) => ({ count: (old?.count ?? 0) + 1, mark }));
  }, []);
  useEffect(() => {
    if (!workspaceFocus) return;
    const id = layoutRef.current.active;
    if (id) requestFocus(id, workspaceFocus.mark);
    else handFocus(workspaceFocus.mark, emptyActionRef.current);
  }, [workspaceFocus, requestFocus]);
  const { focusRequest } = props;
  useEffect(() => {
    if (focusRequest) focusWorkspace(markFocus());
  }, [focusRequest, focusWorkspace]);

  const activateSingle = useCallback(
    (id: string, mark?: FocusMark) => {
      setFocusMode(false);
      installLayout({ active: id, tree: null, panes: null });
      requestFocus(id, mark);
    },
    [installLayout, requestFocus],
  );

  const { opening, openTemplate, stopOpening } = useLayoutOpening({
    live,
    snapshotRef,
    adoptViews,
    activateSingle,
    installLayout,
    activeTab: () => layoutRef.current.active,
    requestFocus,
    setDefaults,
    setFocusMode,
    setTabTitle: (id, title) => setTabTitles((all) => ({ ...all, [id]: title })),
    setPrompt,
    setWorkspaceError,
  });

  // The workspace ends with the vault: input stops and the loops end.
  useEffect(() => {
    live.current = true;
    const all = queues.current;
    return () => {
      live.current = false;
      for (const queue of all.values()) queue.stop(WORKSPACE_GONE);
    };
  }, []);

  const activeView = views.find((view) => view.id === layout.active);
  const activeConnected = activeView?.status === "connected";
  const { directories, onDirectory } = useDirectories(layout.active, activeConnected);

  const openPathRef = useRef(props.onOpenPath);
  openPathRef.current = props.onOpenPath;
  const onOpenPath = useCallback((id: string, path: string) => openPathRef.current?.(id, path), []);

  const selectTab = useCallback(
    (id: string) => {
      installLayout(activateTab(layoutRef.current, id));
      requestFocus(id);
    },
    [installLayout, requestFocus],
  );
  const sessionsChangeRef = useRef(props.onSessionsChange);
  sessionsChangeRef.current = props.onSessionsChange;
  useEffect(() => sessionsChangeRef.current?.(views, layout.active || null, selectTab), [views, layout.active, selectTab]);
  const focusEntered = useCallback(
    (id: string) => {
      if (layoutRef.current.active !== id) installLayout(activateTab(layoutRef.current, id));
    },
    [installLayout],
  );

  const openHost = useCallback(
    async (host: Host, credential: OneTimeCredential | null = null) => {
      const mark = markFocus();
      setWorkspaceError("");
      if (credential) setPrompt((current) => current && { ...current, busy: true });
      try {
        const id = await callCommand("session_start", { hostId: host.id, credential });
        if (!live.current) return;
        activateSingle(id, mark);
        setPrompt(null);
        await refreshViews().catch((failure) => live.current && setWorkspaceError(errorText(failure)));
      } catch (failure) {
        if (!live.current) return;
        const text = errorText(failure);
        if (text.includes(CREDENTIAL_NEEDED)) {
          setPrompt({ label: host.label, busy: false, onConnect: (next) => void openHost(host, next), onCancel: () => setPrompt(null) });
        } else {
          setPrompt(null);
          setWorkspaceError(text);
        }
      }
    },
    [activateSingle, refreshViews],
  );

  // A sidebar click.
  const lastOpenRequest = useRef(0);
  useEffect(() => {
    const wanted = props.hostToOpen;
    if (!wanted || wanted.request === lastOpenRequest.current) return;
    lastOpenRequest.current = wanted.request;
    void openHost(wanted.host);
  }, [props.hostToOpen, openHost]);

  const quickConnect = useCallback(
    async (request: QuickConnectRequest) => {
      const mark = markFocus();
      const id = await callCommand("session_quick_start", { ...request });
      if (!live.current) return;
      activateSingle(id, mark);
      await refreshViews().catch((failure) => live.current && setWorkspaceError(errorText(failure)));
    },
    [activateSingle, refreshViews],
  );
  const { registerQuickConnect } = props;
  useEffect(() => {
    registerQuickConnect(quickConnect);
    return () => registerQuickConnect(null);
  }, [registerQuickConnect, quickConnect]);

  // The command preview types through the session's own queue, so its text cannot interleave with keystrokes.
  // Each session goes by its tab's name as the strip shows it, which tells two tabs of one host apart.
  const { registerTerminals } = props;
  useEffect(() => {
    const names = tabNames(views, tabTitles);
    const sessions = views
      .filter((view) => view.status === "connected")
      .map(({ id, hostId, address, port }) => ({ id, hostId: hostId || null, label: names[id], address, port }));
    registerTerminals?.({ sessions, activeSessionId: layout.active, send: (id, bytes) => queueFor(id).send(bytes) });
  }, [registerTerminals, views, tabTitles, layout.active, queueFor]);

  const closeTab = useCallback(
    async (id: string) => {
      const mark = markFocus();
      queues.current.get(id)?.stop(SESSION_ENDED);
      // Focus moves on at once, not when the core has closed the session: keys typed meanwhile reach the
      // terminal that stays rather than the pressed close button.
      const staying = closeInLayout(layoutRef.current, id, viewsRef.current.map((view) => view.id)).active;
      if (staying) requestFocus(staying, mark);
      try {
        await callCommand("session_close", { id });
      } catch (failure) {
        if (live.current) setWorkspaceError(errorText(failure));
        return;
      }
      if (!live.current) return;
      setWorkspaceError((current) => (current === TAB_LIMIT_REACHED ? "" : current));
      queues.current.delete(id);
      setTabTitles(({ [id]: _dropped, ...rest }) => rest);
      const open = viewsRef.current.map((view) => view.id);
      setViews(viewsRef.current.filter((view) => view.id !== id));
      const next = closeInLayout(layoutRef.current, id, open);
      installLayout(next);
      // The pressed close button goes with its tab; without this, focus would fall to the page body.
      focusWorkspace(mark);
    },
    [installLayout, setViews, viewsRef, focusWorkspace, requestFocus],
  );

  const prompting = views.find((view) => view.prompt !== null);
  const decide = async (view: SessionView, answer: HostKeyAnswer) => {
    const mark = markFocus();
    setDeciding(true);
    try {
      await callCommand("session_decide", { id: view.id, fingerprint: view.prompt!.fingerprint, ...answer });
      await refreshViews();
      props.adoptSnapshot(await callCommand("vault_snapshot"));
    } catch (failure) {
      if (live.current) setWorkspaceError(errorText(failure));
    } finally {
      if (live.current) setDeciding(false);
      // The review may have opened from a dialog or a sidebar row that is gone now: typing goes on in the
      // workspace, in the new terminal once it shows.
      if (live.current) focusWorkspace(mark);
    }
  };

  useWorkspaceKeys({
    menus: [optionsRef, actionsRef],
    viewsRef,
    activeRef: () => layoutRef.current.active,
    openFinder: () => setFinderOpen(true),
    selectTab,
  });

  const connectedIds = views.filter((view) => view.status === "connected").map((view) => view.id);
  const tree = effectiveTree(layout, defaults);
  const shown = shownTree(tree, focusMode, narrow);
  const names = tabNames(views, tabTitles);
  const rootRatio = tree && tree.type === "split" ? tree.ratio : null;

  const split = () => {
    const { width, height } = areaSize.current;
    const added = splitCandidate(layoutRef.current, connectedIds);
    installLayout(splitActive(layoutRef.current, connectedIds, { left: 0, top: 0, width, height }, defaults, narrow));
    // The menu that had focus closes; the user goes on in the pane just added.
    if (added) requestFocus(added);
  };
  const setRatio = (path: string, ratio: number) => installLayout(setRatioAt(layoutRef.current, defaults, path, ratio));

  const openSaveDialog = (existing?: WorkspaceTemplate) => {
    if (existing) {
      setDialog({ kind: "save", template: existing, excluded: 0, revision: snapshot.revision });
      return;
    }
    const template = templateFromLayout({ layout, views, titles: tabTitles, hosts: snapshot.hosts, defaults });
    setDialog({ kind: "save", template, excluded: views.length - template.tabs.length, revision: snapshot.revision });
  };

  const activateSession = (id: string) => {
    if (layoutRef.current.active !== id) installLayout(activateTab(layoutRef.current, id));
  };
  const panelDirectory = (path: string) =>
    setPanelDirectories((all) => (all[layout.active] === path ? all : { ...all, [layout.active]: path }));
  const finderFolder = panelDirectories[layout.active] ?? directories[layout.active] ?? ".";

  return (
    <main className="workspace">
      <ErrorLine text={workspaceError} className="app-error workspace__error" />
      <WorkspaceHeader
        views={views}
        active={layout.active}
        names={names}
        layouts={snapshot.layouts}
        canSave={savableViews(views, snapshot.hosts).length > 0}
        opening={opening}
        optionsRef={optionsRef}
        hostsToggleRef={props.hostsToggleRef}
        onToggleHosts={props.onToggleHosts}
        onSelectTab={selectTab}
        onCloseTab={(id) => void closeTab(id)}
        onOpenLayout={(template) => setDialog({ kind: "review", template })}
        onSaveLayout={openSaveDialog}
        onDeleteLayout={(template) => setDialog({ kind: "delete", template })}
      />

      {opening ? (
        <div className="workspace__opening" role="status">
          <span className="tv-spinner" aria-hidden="true" /> Opening workspace…
          <Button size="small" variant="secondary" onClick={() => void stopOpening()}>
            Stop opening workspace
          </Button>
        </div>
      ) : null}

      {views.length === 0 && !props.editor ? (
        <EmptyWorkspace actionRef={emptyActionRef} hasHosts={snapshot.hosts.length > 0} onAddHost={props.onAddHost} onQuickConnect={props.onQuickConnect} />
      ) : (
        <>
          <SessionToolbar
            activeView={activeView}
            name={activeView ? names[activeView.id] : ""}
            actionsRef={actionsRef}
            onCompose={props.onCompose}
            canSplit={splitCandidate(layout, connectedIds) !== null}
            onSplit={split}
            connectedCount={connectedIds.length}
            onTileAll={() => installLayout(tileAll(layoutRef.current, connectedIds))}
            hasTree={tree !== null}
            onSinglePane={() => installLayout({ ...layoutRef.current, tree: null, panes: null })}
            phoneSized={phoneFocus(tree, narrow)}
            focusMode={focusMode}
            onToggleFocus={() => setFocusMode((on) => !on)}
            orientation={parentOrientation(tree, layout.active) ?? defaults.orientation}
            onOrientation={(orientation) => installLayout(setActiveOrientation(layoutRef.current, defaults, orientation))}
            onNameTab={() => activeView && setDialog({ kind: "name", id: activeView.id })}
            sidePanel={sidePanel}
            onSidePanel={(panel) => setSidePanel((open) => (open === panel ? null : panel))}
            onFindFile={() => setFinderOpen(true)}
            narrowRatio={narrow && rootRatio !== null && shown ? rootRatio : null}
            onRootRatio={(ratio) => setRatio("root", ratio)}
          />
          <div className="workspace__main">
            <div className="workspace__stage">
              {props.editor}
              <div className="workspace__body">
                <PaneArea
                  views={views}
                  active={layout.active}
                  tree={shown}
                  narrow={narrow}
                  names={names}
                  focusRequests={focusRequests}
                  queueFor={queueFor}
                  onDirectory={onDirectory}
                  onOpenPath={onOpenPath}
                  onActivate={focusEntered}
                  onRatio={setRatio}
                  onCloseTab={(id) => void closeTab(id)}
                  onSize={(width, height) => (areaSize.current = { width, height })}
                />
              </div>
            </div>
            {/* Beside both the editor and the terminals, so that the panel keeps its height when a file is open. */}
            {/* A tunnels panel stays with a session that just closed, to say why (a refused server listener). */}
            {(activeConnected || (activeView?.status === "closed" && sidePanel === "tunnels")) && sidePanel && props.sidePanel ? (
              <aside className="workspace__side" key={`${sidePanel}:${layout.active}`}>
                {props.sidePanel(sidePanel, { sessionId: layout.active, connected: activeConnected, terminalDirectory: directories[layout.active] ?? null, onDirectory: panelDirectory })}
              </aside>
            ) : null}
          </div>
          {narrow && activeConnected ? <TerminalScreenKeys queue={queueFor(layout.active)} onError={setWorkspaceError} /> : null}
          <footer className="workspace__footer">
            <span>{activeView ? footerStatus(activeView) : ""}</span>
            <span>Encrypted vault · device local</span>
          </footer>
        </>
      )}

      {finderOpen && props.fileFinder
        ? props.fileFinder({
            session: activeConnected ? activeView : null,
            startFolder: activeConnected ? finderFolder : ".",
            activateSession,
            onChosen: () => narrow && setSidePanel(null),
            onClose: () => setFinderOpen(false),
          })
        : null}
      {prompting && !prompt ? (
        <HostKeyDialog key={prompting.id} view={prompting} busy={deciding} onDecide={(answer) => void decide(prompting, answer)} />
      ) : null}
      {prompt ? (
        <CredentialPrompt
          label={prompt.label}
          busy={prompt.busy}
          onConnect={prompt.onConnect}
          onCancel={prompt.onCancel}
          onStopOpening={prompt.duringOpening ? () => void stopOpening() : undefined}
        />
      ) : null}
      {dialog?.kind === "name" ? (
        <TabNameDialog
          initial={tabTitles[dialog.id] ?? views.find((view) => view.id === dialog.id)?.label ?? ""}
          onClose={() => setDialog(null)}
          onSave={(name) => {
            setTabTitles((all) => ({ ...all, [dialog.id]: name }));
            setDialog(null);
          }}
        />
      ) : null}
      {dialog?.kind === "save" ? (
        <SaveLayoutDialog
          template={dialog.template}
          excluded={dialog.excluded}
          revision={dialog.revision}
          adoptSnapshot={props.adoptSnapshot}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "delete" ? (
        <DeleteLayoutDialog
          template={dialog.template}
          currentRevision={() => snapshotRef.current.revision}
          adoptSnapshot={props.adoptSnapshot}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "review" ? (
        <OpenLayoutDialog
          template={dialog.template}
          snapshot={snapshot}
          onClose={() => setDialog(null)}
          onOpen={(selected) => {
            setDialog(null);
            void openTemplate(dialog.template, selected);
          }}
        />
      ) : null}
    </main>
  );
}
