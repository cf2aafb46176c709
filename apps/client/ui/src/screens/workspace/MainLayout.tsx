import { useEffect, useRef, useState } from "react";
import type { Host, Snapshot } from "../../api/types";
import { isShortcut } from "../../frame/shortcuts";
import { Button } from "../../ui/Button";
import { ErrorLine } from "../../ui/ErrorLine";
import { Icon } from "../../ui/Icon";
import { HostScreens } from "../hosts/HostScreens";
import { Library, NO_TERMINALS } from "../library/Library";
import type { TerminalAccess } from "../library/preview";
import { Sidebar, type SideScreen } from "./Sidebar";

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
  onLock: () => void;
  onExportVault: () => void;
  // The frame's adoption rule, for the workspace's snapshot replies.
  adoptSnapshot: (snapshot: Snapshot) => void;
  // The connected terminals the library's command preview may type into.
  terminals?: TerminalAccess;
}

export function MainLayout({ snapshot, pendingAgentRequests, appError, setAppError, onLock, onExportVault, adoptSnapshot, terminals = NO_TERMINALS }: MainLayoutProps) {
  const narrow = useNarrow();
  const [overlayOpen, setOverlayOpen] = useState(false);
  const [toggleRequest, setToggleRequest] = useState(0);
  const [screen, setScreen] = useState<SideScreen | null>(null);
  const [hostToEdit, setHostToEdit] = useState<Host | null>(null);
  const [, setHostToOpen] = useState<Host | null>(null);
  const toggleRef = useRef<HTMLButtonElement>(null);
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
          setHostToOpen(host);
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
      <main className="workspace">
        <ErrorLine text={appError} className="app-error" />
        <header className="workspace__header">
          <button
            ref={toggleRef}
            type="button"
            className="sidebar__icon-button workspace__hosts-toggle"
            aria-label="Show hosts"
            title="Toggle connections sidebar"
            onClick={toggleHosts}
          >
            <Icon id="panel-left" />
          </button>
          <h1 className="workspace__title">Connections</h1>
        </header>
        <section className="workspace__empty">
          <span className="workspace__empty-icon" aria-hidden="true">
            <Icon id="terminal" size={24} />
          </span>
          {snapshot.hosts.length > 0 ? (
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
            <Button variant="primary" icon="plus" onClick={() => {
                setHostToEdit(null);
                setScreen("hostEditor");
              }}>
              Add a host
            </Button>
            <Button variant="secondary" icon="zap" onClick={() => setScreen("quickConnect")}>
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
      </main>
      <HostScreens
        screen={screen}
        host={hostToEdit}
        snapshot={snapshot}
        adoptSnapshot={adoptSnapshot}
        setAppError={setAppError}
        onClose={() => setScreen(null)}
      />
      <Library open={screen === "library"} snapshot={snapshot} adoptSnapshot={adoptSnapshot} terminals={terminals} onClose={() => setScreen(null)} />
    </div>
  );
}
