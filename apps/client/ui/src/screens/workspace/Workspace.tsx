// The connection workspace: one tab per session slot of the core, their terminals in the pane tree, the
// server key review, one-time credentials and saved layouts.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { callCommand, errorText } from "../../api/shell";
import type { Host, Snapshot, WorkspaceTemplate } from "../../api/types";
import { shortcutLabel } from "../../frame/shortcuts";
import { isFinderShortcut } from "../files/finder";
import { Button } from "../../ui/Button";
import { ErrorLine } from "../../ui/ErrorLine";
import { Icon } from "../../ui/Icon";
import type { QuickConnectRequest } from "../hosts/rules";
import type { TerminalAccess } from "../library/preview";
import { CredentialPrompt, type OneTimeCredential } from "./CredentialPrompt";
import { nudgeRatio } from "./divider";
import { HostKeyDialog, type HostKeyAnswer } from "./HostKeyDialog";
import { hostById, layoutFromTemplate, savableViews, templateDefaults, templateFromLayout } from "./layouts";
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
  type Orientation,
} from "./paneTree";
import { DeleteLayoutDialog, LayoutList, OpenLayoutDialog, SaveLayoutDialog } from "./SavedLayouts";
import { SessionOpener } from "./sessionOpener";
import { adjacentTab, mergeViews, tabName, tabSwitchStep, type SessionView } from "./tabs";
import { TabNameDialog } from "./TabNameDialog";
import "./workspace.css";
import { InputQueue } from "./terminal/inputQueue";
import { TerminalScreenKeys } from "./terminal/TerminalScreenKeys";

export const VIEWS_INTERVAL_MS = 700;
export const DIRECTORY_INTERVAL_MS = 1500;
export const OPENING_POLL_MS = 250;
export const CREDENTIAL_NEEDED = "password or private key is required";
export const WORKSPACE_GONE = "Workspace locked or closed.";
const SESSION_ENDED = "Session ended.";

export type SidePanel = "files" | "tunnels" | null;

// What the side panel of the active connected session gets from the workspace.
export interface SidePanelContext {
  sessionId: string;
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
  // Told of every change of the rows and the active tab, with the way to bring a tab forward.
  onSessionsChange?: (views: SessionView[], activeId: string | null, selectTab: (id: string) => void) => void;
}

type DialogState =
  | { kind: "name"; id: string }
  | { kind: "save"; template: WorkspaceTemplate; excluded: number; revision: number }
  | { kind: "delete"; template: WorkspaceTemplate }
  | { kind: "review"; template: WorkspaceTemplate }
  | null;

interface PromptState {
  label: string;
  busy: boolean;
  onConnect: (credential: OneTimeCredential) => void;
  onCancel: () => void;
  // Set while a layout opening waits on this prompt.
  duringOpening?: boolean;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function sameViews(a: SessionView[], b: SessionView[]): boolean {
  return a.length === b.length && JSON.stringify(a) === JSON.stringify(b);
}

export function Workspace(props: WorkspaceProps) {
  const { snapshot, narrow } = props;
  const [views, setViews] = useState<SessionView[]>([]);
  const [layout, setLayout] = useState<Layout>(EMPTY_LAYOUT);
  const [defaults, setDefaults] = useState<Defaults>({ orientation: "columns", ratio: 50 });
  const [focusMode, setFocusMode] = useState(false);
  const [tabTitles, setTabTitles] = useState<Record<string, string>>({});
  const [directories, setDirectories] = useState<Record<string, string>>({});
  const [panelDirectories, setPanelDirectories] = useState<Record<string, string>>({});
  const [finderOpen, setFinderOpen] = useState(false);
  const [sidePanel, setSidePanel] = useState<SidePanel>("files");
  const [workspaceError, setWorkspaceError] = useState("");
  const [focusRequests, setFocusRequests] = useState<Record<string, number>>({});
  const [deciding, setDeciding] = useState(false);
  const [prompt, setPrompt] = useState<PromptState | null>(null);
  const [dialog, setDialog] = useState<DialogState>(null);
  const [opening, setOpening] = useState(false);
  const [showLayouts, setShowLayouts] = useState(false);

  const live = useRef(true);
  const viewsRef = useRef(views);
  viewsRef.current = views;
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;
  const areaSize = useRef({ width: 0, height: 0 });
  const queues = useRef(new Map<string, InputQueue>());
  const openingGeneration = useRef(0);
  const opener = useRef<SessionOpener | null>(null);
  const credentialWaiter = useRef<((credential: OneTimeCredential | null) => void) | null>(null);
  const optionsRef = useRef<HTMLDetailsElement>(null);
  const actionsRef = useRef<HTMLDetailsElement>(null);

  const queueFor = useCallback((id: string) => {
    let queue = queues.current.get(id);
    if (!queue) {
      queue = InputQueue.forSession(id);
      queues.current.set(id, queue);
    }
    return queue;
  }, []);

  const requestFocus = useCallback((id: string) => {
    setFocusRequests((all) => ({ ...all, [id]: (all[id] ?? 0) + 1 }));
  }, []);

  // Rows from any of the three sources merge into the tabs in the order already shown.
  const adoptViews = useCallback((reply: SessionView[]) => {
    if (!live.current) return;
    const merged = mergeViews(viewsRef.current, reply);
    if (!sameViews(merged, viewsRef.current)) {
      viewsRef.current = merged;
      setViews(merged);
    }
    if (!layoutRef.current.active && merged.length > 0) {
      layoutRef.current = { ...layoutRef.current, active: merged[0].id };
      setLayout(layoutRef.current);
    }
  }, []);

  const refreshViews = useCallback(async () => {
    adoptViews(await callCommand<SessionView[]>("session_views"));
  }, [adoptViews]);

  const installLayout = useCallback((next: Layout) => {
    layoutRef.current = next;
    setLayout(next);
  }, []);

  const activateSingle = useCallback(
    (id: string) => {
      setFocusMode(false);
      installLayout({ active: id, tree: null, panes: null });
      requestFocus(id);
    },
    [installLayout, requestFocus],
  );

  // The workspace ends with the vault: input stops, loops and openings end, a waiting prompt is answered.
  useEffect(() => {
    live.current = true;
    const all = queues.current;
    return () => {
      live.current = false;
      openingGeneration.current += 1;
      credentialWaiter.current?.(null);
      for (const queue of all.values()) queue.stop(WORKSPACE_GONE);
    };
  }, []);

  // Session list loop: the next call 700 ms after the last one settled.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const round = async () => {
      try {
        await refreshViews();
      } catch (failure) {
        if (live.current) setWorkspaceError(errorText(failure));
      }
      if (live.current) timer = setTimeout(() => void round(), VIEWS_INTERVAL_MS);
    };
    void round();
    return () => clearTimeout(timer);
  }, [refreshViews]);

  const activeView = views.find((view) => view.id === layout.active);
  const activeConnected = activeView?.status === "connected";

  // Directory loop for the active connected session, skipped while the page is hidden.
  useEffect(() => {
    if (!activeConnected) return;
    const id = layout.active;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const round = async () => {
      if (!document.hidden) {
        try {
          const path = await callCommand<string | null>("session_directory", { id });
          if (!stopped && path !== null) setDirectories((all) => (all[id] === path ? all : { ...all, [id]: path }));
        } catch {
          // The terminal's own reports still arrive; a missed poll changes nothing.
        }
      }
      if (!stopped) timer = setTimeout(() => void round(), DIRECTORY_INTERVAL_MS);
    };
    void round();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [layout.active, activeConnected]);

  const onDirectory = useCallback((id: string, path: string) => {
    setDirectories((all) => (all[id] === path ? all : { ...all, [id]: path }));
  }, []);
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
      setWorkspaceError("");
      if (credential) setPrompt((current) => current && { ...current, busy: true });
      try {
        const id = await callCommand<string>("session_start", { hostId: host.id, credential });
        if (!live.current) return;
        activateSingle(id);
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
      const id = await callCommand<string>("session_quick_start", { ...request });
      if (!live.current) return;
      activateSingle(id);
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
  const { registerTerminals } = props;
  useEffect(() => {
    const sessions = views
      .filter((view) => view.status === "connected")
      .map(({ id, hostId, label, address, port }) => ({ id, hostId: hostId || null, label, address, port }));
    registerTerminals?.({ sessions, activeSessionId: layout.active, send: (id, bytes) => queueFor(id).send(bytes) });
  }, [registerTerminals, views, layout.active, queueFor]);

  const closeTab = useCallback(
    async (id: string) => {
      queues.current.get(id)?.stop(SESSION_ENDED);
      try {
        await callCommand<null>("session_close", { id });
      } catch (failure) {
        if (live.current) setWorkspaceError(errorText(failure));
        return;
      }
      if (!live.current) return;
      queues.current.delete(id);
      setTabTitles(({ [id]: _dropped, ...rest }) => rest);
      const open = viewsRef.current.map((view) => view.id);
      viewsRef.current = viewsRef.current.filter((view) => view.id !== id);
      setViews(viewsRef.current);
      installLayout(closeInLayout(layoutRef.current, id, open));
    },
    [installLayout],
  );

  const prompting = views.find((view) => view.prompt !== null);
  const decide = async (view: SessionView, answer: HostKeyAnswer) => {
    setDeciding(true);
    try {
      await callCommand<null>("session_decide", { id: view.id, fingerprint: view.prompt!.fingerprint, ...answer });
      await refreshViews();
      props.adoptSnapshot(await callCommand<Snapshot>("vault_snapshot"));
    } catch (failure) {
      if (live.current) setWorkspaceError(errorText(failure));
    } finally {
      if (live.current) setDeciding(false);
    }
  };

  // A credential for one tab of a layout opening; null when cancelled or the opening stopped.
  const askCredential = (label: string) =>
    new Promise<OneTimeCredential | null>((resolve) => {
      const answer = (credential: OneTimeCredential | null) => {
        credentialWaiter.current = null;
        setPrompt(null);
        resolve(credential);
      };
      credentialWaiter.current = answer;
      setPrompt({ label, busy: false, onConnect: answer, onCancel: () => answer(null), duringOpening: true });
    });

  const openTemplate = async (template: WorkspaceTemplate, selected: boolean[]) => {
    setDialog(null);
    const generation = ++openingGeneration.current;
    const current = () => live.current && openingGeneration.current === generation;
    const sessions = new SessionOpener(async (id) => {
      await callCommand<null>("session_close", { id });
    });
    opener.current = sessions;
    setOpening(true);
    setWorkspaceError("");
    const started: (string | null)[] = template.tabs.map(() => null);
    const messages: string[] = [];
    for (const [index, tab] of template.tabs.entries()) {
      if (!current()) break;
      const host = hostById(snapshotRef.current, tab.hostId);
      if (!selected[index] || !host) continue;
      const id = await startForTemplate(sessions, host, tab.title, messages, current);
      if (!id || !current()) continue;
      started[index] = id;
      setTabTitles((all) => ({ ...all, [id]: tab.title }));
      activateSingle(id);
      const outcome = await waitUntilSettled(id, current);
      sessions.settled(id);
      if (outcome !== "connected" && current()) {
        started[index] = null;
        messages.push(`${tab.title}: ${outcome}`);
      }
    }
    if (!current()) return;
    if (started.some((id) => id !== null)) {
      setDefaults(templateDefaults(template));
      setFocusMode(false);
      const next = layoutFromTemplate(template, started);
      installLayout(next);
      if (next.active) requestFocus(next.active);
    }
    opener.current = null;
    setOpening(false);
    setWorkspaceError(messages.join(" · "));
  };

  const startForTemplate = async (
    sessions: SessionOpener,
    host: Host,
    title: string,
    messages: string[],
    current: () => boolean,
  ): Promise<string | null> => {
    let credential: OneTimeCredential | null = null;
    for (;;) {
      try {
        return await sessions.start(() => callCommand<string>("session_start", { hostId: host.id, credential }));
      } catch (failure) {
        if (!current()) return null;
        const text = errorText(failure);
        if (!text.includes(CREDENTIAL_NEEDED)) {
          messages.push(`${title}: ${text}`);
          return null;
        }
        credential = await askCredential(host.label);
        if (!current()) return null;
        if (!credential) {
          messages.push(`${title}: credentials skipped`);
          return null;
        }
      }
    }
  };

  // "connected", or the sentence to report for a session that ended otherwise.
  const waitUntilSettled = async (id: string, current: () => boolean): Promise<string> => {
    while (current()) {
      await sleep(OPENING_POLL_MS);
      if (!current()) break;
      let reply: SessionView[];
      try {
        reply = await callCommand<SessionView[]>("session_views");
      } catch {
        continue;
      }
      if (!current()) break;
      adoptViews(reply);
      const row = reply.find((view) => view.id === id);
      if (!row) return "connection closed";
      if (row.status === "connected") return "connected";
      if (row.status === "failed" || row.status === "closed") return row.error ?? "connection closed";
    }
    return "connection closed";
  };

  const stopOpening = async () => {
    openingGeneration.current += 1;
    credentialWaiter.current?.(null);
    setOpening(false);
    const sessions = opener.current;
    opener.current = null;
    try {
      await sessions?.cancel();
    } catch (failure) {
      if (live.current) setWorkspaceError(errorText(failure));
    }
  };

  // Ctrl+PageUp/PageDown outside dialogs; Escape and presses outside close the menus.
  useEffect(() => {
    const closeMenus = (restoreFocus: boolean) => {
      for (const menu of [optionsRef.current, actionsRef.current]) {
        if (menu?.open) {
          menu.open = false;
          if (restoreFocus) menu.querySelector("summary")?.focus();
        }
      }
    };
    const onKey = (event: KeyboardEvent) => {
      if (document.querySelector("dialog[open]") || event.isComposing) return;
      if (event.key === "Escape") return closeMenus(true);
      if (isFinderShortcut(event)) {
        event.preventDefault();
        event.stopPropagation();
        setFinderOpen(true);
        return;
      }
      const step = tabSwitchStep(event);
      if (step === null) return;
      const next = adjacentTab(viewsRef.current, layoutRef.current.active, step);
      if (!next) return;
      event.preventDefault();
      event.stopPropagation();
      selectTab(next);
    };
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!optionsRef.current?.contains(target) && !actionsRef.current?.contains(target)) closeMenus(false);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPointer);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer);
    };
  }, [selectTab]);

  const connectedIds = views.filter((view) => view.status === "connected").map((view) => view.id);
  const tree = effectiveTree(layout, defaults);
  const phoneSized = phoneFocus(tree, narrow);
  const shown = shownTree(tree, focusMode, narrow);
  const names = Object.fromEntries(views.map((view) => [view.id, tabName(view, tabTitles)]));
  const canSplit = splitCandidate(layout, connectedIds) !== null;
  const rootRatio = tree && tree.type === "split" ? tree.ratio : null;
  const saveable = savableViews(views, snapshot.hosts);

  const split = () => {
    const { width, height } = areaSize.current;
    installLayout(splitActive(layoutRef.current, connectedIds, { left: 0, top: 0, width, height }, defaults, narrow));
  };
  const setRatio = (path: string, ratio: number) => installLayout(setRatioAt(layoutRef.current, defaults, path, ratio));
  const closeMenu = () => {
    if (actionsRef.current) actionsRef.current.open = false;
  };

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

  const sessions = views.length > 0;
  return (
    <main className="workspace">
      <ErrorLine text={workspaceError} className="app-error workspace__error" />
      <header className="workspace__header">
        <button
          ref={props.hostsToggleRef}
          type="button"
          className="sidebar__icon-button workspace__hosts-toggle"
          aria-label="Show hosts"
          title="Toggle connections sidebar"
          onClick={props.onToggleHosts}
        >
          <Icon id="panel-left" />
        </button>
        {sessions ? (
          <div className="workspace__tabs" role="tablist" aria-label="Sessions">
            {views.map((view) => (
              <div key={view.id} className={view.id === layout.active ? "session-tab is-active" : "session-tab"}>
                <button
                  type="button"
                  role="tab"
                  aria-selected={view.id === layout.active}
                  className="session-tab__select"
                  onClick={() => selectTab(view.id)}
                >
                  <span className={`status-dot is-${view.status}`} aria-hidden="true" />
                  <span className="session-tab__name">{names[view.id]}</span>
                </button>
                <button type="button" className="session-tab__close" aria-label={`Close ${names[view.id]}`} onClick={() => void closeTab(view.id)}>
                  <Icon id="x" size={14} />
                </button>
              </div>
            ))}
          </div>
        ) : (
          <h1 className="workspace__title">Connections</h1>
        )}
        <details ref={optionsRef} className="workspace-menu workspace__options">
          <summary title="Saved workspaces and layout options" aria-label="Workspace options">
            <Icon id="columns-2" />
          </summary>
          <div className="workspace-menu__panel">
            <button type="button" className="workspace-menu__item" aria-expanded={showLayouts} onClick={() => setShowLayouts((on) => !on)}>
              Workspaces ({snapshot.layouts.length})
            </button>
            {showLayouts ? (
              <LayoutList
                layouts={snapshot.layouts}
                disabled={opening}
                onOpen={(template) => setDialog({ kind: "review", template })}
                onRename={(template) => openSaveDialog(template)}
                onDelete={(template) => setDialog({ kind: "delete", template })}
              />
            ) : null}
            <button type="button" className="workspace-menu__item" disabled={saveable.length === 0 || opening} onClick={() => openSaveDialog()}>
              Save layout
            </button>
          </div>
        </details>
      </header>

      {opening ? (
        <div className="workspace__opening" role="status">
          <span className="tv-spinner" aria-hidden="true" /> Opening workspace…
          <Button size="small" variant="secondary" onClick={() => void stopOpening()}>
            Stop opening workspace
          </Button>
        </div>
      ) : null}

      {!sessions && !props.editor ? (
        <EmptyWorkspace hasHosts={snapshot.hosts.length > 0} onAddHost={props.onAddHost} onQuickConnect={props.onQuickConnect} />
      ) : (
        <>
          <div className="session-toolbar">
            <p className="session-toolbar__name">
              {activeView ? (
                <>
                  <strong>{names[activeView.id]}</strong>{" "}
                  <span className="session-toolbar__target">
                    {activeView.address}
                    {activeView.port !== 22 ? `:${activeView.port}` : ""}
                  </span>
                </>
              ) : (
                "Select a connection"
              )}
            </p>
            <details ref={actionsRef} className="workspace-menu">
              <summary>Session actions</summary>
              <div className="workspace-menu__panel" onClick={(event) => (event.target as HTMLElement).closest("button") && closeMenu()}>
                <button type="button" className="workspace-menu__item" disabled={!props.onCompose} onClick={props.onCompose}>
                  Compose command
                </button>
                <button type="button" className="workspace-menu__item" disabled={!canSplit} title="Split the active pane; retile to fit when space is tight." onClick={split}>
                  Split pane
                </button>
                <button type="button" className="workspace-menu__item" disabled={connectedIds.length < 2} onClick={() => installLayout(tileAll(layoutRef.current, connectedIds))}>
                  Tile all ({connectedIds.length})
                </button>
                {tree ? (
                  <>
                    <button type="button" className="workspace-menu__item" onClick={() => installLayout({ ...layoutRef.current, tree: null, panes: null })}>
                      Single pane
                    </button>
                    <button type="button" className="workspace-menu__item" disabled={phoneSized} onClick={() => setFocusMode((on) => !on)}>
                      {phoneSized ? "Phone focus" : focusMode ? "Show split" : "Focus pane"}
                    </button>
                    <label className="workspace-menu__select" onClick={(event) => event.stopPropagation()}>
                      Terminal pane arrangement
                      <select
                        value={parentOrientation(tree, layout.active) ?? defaults.orientation}
                        onChange={(event) => installLayout(setActiveOrientation(layoutRef.current, defaults, event.target.value as Orientation))}
                      >
                        <option value="columns">Side by side</option>
                        <option value="rows">Stacked</option>
                      </select>
                    </label>
                  </>
                ) : null}
                <button type="button" className="workspace-menu__item" disabled={!activeView} onClick={() => activeView && setDialog({ kind: "name", id: activeView.id })}>
                  Name tab
                </button>
              </div>
            </details>
            {activeConnected ? (
              <div className="session-toolbar__toggles">
                {(["files", "tunnels"] as const).map((panel) => (
                  <Button
                    key={panel}
                    size="small"
                    variant="secondary"
                    aria-pressed={sidePanel === panel}
                    onClick={() => setSidePanel((open) => (open === panel ? null : panel))}
                  >
                    {panel === "files" ? "Files" : "Tunnels"}
                  </Button>
                ))}
              </div>
            ) : null}
            <Button size="small" variant="secondary" icon="search" title={`Find file (${shortcutLabel("p")})`} onClick={() => setFinderOpen(true)}>
              Find file <kbd className="session-toolbar__shortcut">{shortcutLabel("p")}</kbd>
            </Button>
            {narrow && rootRatio !== null && shown ? (
              <div className="session-toolbar__ratio" role="group" aria-label="First pane">
                <Button size="small" variant="ghost" aria-label="Make first pane smaller" onClick={() => setRatio("root", nudgeRatio(rootRatio, -5))}>
                  −
                </Button>
                <span>{rootRatio}%</span>
                <Button size="small" variant="ghost" aria-label="Make first pane larger" onClick={() => setRatio("root", nudgeRatio(rootRatio, 5))}>
                  +
                </Button>
              </div>
            ) : null}
          </div>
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
            {activeConnected && sidePanel && props.sidePanel ? (
              <aside className="workspace__side" key={`${sidePanel}:${layout.active}`}>
                {props.sidePanel(sidePanel, { sessionId: layout.active, terminalDirectory: directories[layout.active] ?? null, onDirectory: panelDirectory })}
              </aside>
            ) : null}
          </div>
          {narrow && activeConnected ? <TerminalScreenKeys queue={queueFor(layout.active)} onError={setWorkspaceError} /> : null}
          <footer className="workspace__footer">
            <span>{activeView ? (activeConnected ? "Connected · SSH" : activeView.status) : ""}</span>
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
          onOpen={(selected) => void openTemplate(dialog.template, selected)}
        />
      ) : null}
    </main>
  );
}

function EmptyWorkspace({ hasHosts, onAddHost, onQuickConnect }: { hasHosts: boolean; onAddHost: () => void; onQuickConnect: () => void }) {
  return (
    <section className="workspace__empty">
      <span className="workspace__empty-icon" aria-hidden="true">
        <Icon id="terminal" size={24} />
      </span>
      {hasHosts ? (
        <>
          <h2>Ready to connect</h2>
          <p>Choose a host from your library to open a secure session.</p>
        </>
      ) : (
        <>
          <h2>Add your first connection</h2>
          <p>Add your first host. Your credentials stay encrypted in your vault.</p>
        </>
      )}
      <div className="workspace__empty-actions">
        <Button variant="primary" icon="plus" onClick={onAddHost}>
          Add a host
        </Button>
        <Button variant="secondary" icon="zap" onClick={onQuickConnect}>
          Quick connect
        </Button>
      </div>
      <p className="workspace__hint">Quick connect opens a session without saving a host.</p>
      <ul className="workspace__features">
        <li>
          <Icon id="terminal" /> SSH terminal
        </li>
        <li>
          <Icon id="folder" /> SFTP files
        </li>
        <li>
          <Icon id="key-round" /> Your keys
        </li>
      </ul>
    </section>
  );
}

