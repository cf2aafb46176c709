import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Host, Snapshot } from "../api/records";
import { handFocus, markFocus } from "../shared/focus";
import { filterHosts, hostAddress, hostPort, hostTarget } from "../shared/hosts";
import { isShortcut, shortcutLabel } from "../shared/shortcuts";
import { markedText } from "../shared/text";
import { Icon, type IconId } from "../ui/Icon";
import { Marked } from "../ui/Marked";
import { useRowWindow } from "../ui/useRowWindow";
import mark from "../assets/mark-graphite.svg";

// The screens the sidebar opens; they belong to the workspace and its dialogs.
export type SideScreen =
  | "hostEditor"
  | "quickConnect"
  | "groupEditor"
  | "library"
  | "agentRequests"
  | "ai"
  | "agentAccess"
  | "importExport"
  | "sync"
  | "settings";

export interface SidebarProps {
  snapshot: Snapshot;
  pendingAgentRequests: number;
  narrow: boolean;
  overlayOpen: boolean;
  toggleRequest: number;
  onCloseOverlay: () => void;
  onOpenHost: (host: Host) => void;
  onEditHost: (host: Host) => void;
  onOpen: (screen: SideScreen) => void;
  onExportVault: () => void;
  onLock: () => void;
  hostsToggle: () => HTMLElement | null;
}

const RAIL_BUTTONS = new Set(["rail-search", "collapse"]);

export function Sidebar(props: SidebarProps) {
  const { snapshot, pendingAgentRequests, narrow, overlayOpen } = props;
  const [search, setSearch] = useState("");
  const [groupId, setGroupId] = useState<string | null>(null);
  const [hovered, setHovered] = useState(false);
  const [searchFocused, setSearchFocused] = useState(false);
  const [keyboardInside, setKeyboardInside] = useState(false);
  const [opened, setOpened] = useState(false);
  const asideRef = useRef<HTMLElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  // A collapse while the pointer is over the sidebar holds until the pointer has left it: the collapse
  // button vanishing from under the pointer makes the browser announce the still-wide sidebar as entered
  // again, which must not reopen it.
  const hoverHeld = useRef(false);

  const expanded = narrow ? overlayOpen : hovered || searchFocused || keyboardInside || opened;

  const collapse = (byKeyboard: boolean) => {
    hoverHeld.current = asideRef.current?.matches(":hover") ?? false;
    setHovered(false);
    setKeyboardInside(false);
    setOpened(false);
    if (narrow) props.onCloseOverlay();
    if (byKeyboard) props.hostsToggle()?.focus();
    else if (asideRef.current?.contains(document.activeElement)) (document.activeElement as HTMLElement).blur();
  };
  const collapseRef = useRef(collapse);
  collapseRef.current = collapse;
  const hostsToggleRef = useRef(props.hostsToggle);
  hostsToggleRef.current = props.hostsToggle;

  const openSearch = () => {
    setOpened(true);
    const mark = markFocus();
    requestAnimationFrame(() => handFocus(mark, searchRef.current));
  };

  // The workspace's hosts toggle.
  const firstToggle = useRef(props.toggleRequest);
  useEffect(() => {
    if (props.toggleRequest === firstToggle.current || narrow) return;
    if (expanded) collapseRef.current(false);
    else setOpened(true);
  }, [props.toggleRequest]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isShortcut(event, "k")) {
        event.preventDefault();
        openSearch();
      } else if (event.key === "Escape" && !document.querySelector("dialog[open]")) {
        const inside = asideRef.current?.contains(document.activeElement) ?? false;
        collapseRef.current(inside);
      }
    };
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node;
      // The hosts toggle decides for itself.
      if (hostsToggleRef.current()?.contains(target)) return;
      if (asideRef.current && !asideRef.current.contains(target)) collapseRef.current(false);
    };
    const onBlur = () => collapseRef.current(false);
    window.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPointer);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPointer);
      window.removeEventListener("blur", onBlur);
    };
  }, []);

  const rows = useMemo(() => filterHosts(snapshot.hosts, groupId, search), [snapshot.hosts, groupId, search]);
  // The rows keep their callbacks from one render to the next, so an update of the workspace or of the
  // sidebar's own state leaves the host list alone.
  const openHostRef = useRef(props.onOpenHost);
  openHostRef.current = props.onOpenHost;
  const editHostRef = useRef(props.onEditHost);
  editHostRef.current = props.onEditHost;
  const openHost = useCallback((host: Host) => openHostRef.current(host), []);
  const editHost = useCallback((host: Host) => editHostRef.current(host), []);
  const countIn = (id: string) => snapshot.hosts.filter((host) => host.groupId === id).length;

  const classes = ["connections-sidebar", expanded ? "is-expanded" : "is-rail", narrow ? "is-overlay" : ""]
    .filter(Boolean)
    .join(" ");

  return (
    <>
      {narrow && overlayOpen ? (
        <button type="button" className="sidebar-backdrop" aria-label="Close host list" onClick={() => collapse(false)} />
      ) : null}
      <aside
        ref={asideRef}
        className={classes}
        aria-label="Connections sidebar"
        data-expanded={expanded ? "true" : "false"}
        hidden={narrow && !overlayOpen}
        onMouseEnter={() => setHovered(!hoverHeld.current)}
        onMouseLeave={() => {
          hoverHeld.current = false;
          setHovered(false);
        }}
        onFocus={(event) => {
          const target = event.target as HTMLElement;
          if (!RAIL_BUTTONS.has(target.dataset.role ?? "") && target.matches(":focus-visible")) setKeyboardInside(true);
        }}
        onBlur={(event) => {
          const next = event.relatedTarget as HTMLElement | null;
          if (asideRef.current?.contains(next)) return;
          setKeyboardInside(false);
          // Focus gone on into the workspace (a host's new terminal, say) leaves the sidebar opened by K
          // behind: expanded, it would cover what the user now types into. A dialog opened from it keeps it.
          if (next && !next.closest("dialog")) setOpened(false);
        }}
      >
        <div className="sidebar__inner">
          <div className="sidebar__brand">
            <img className="brand__mark" src={mark} alt="" width={28} height={28} />
            <div className="sidebar__label">
              <p className="brand__name">Tolvane SSH</p>
              <p className="brand__tagline">Private workspace</p>
            </div>
            {expanded ? (
              <button
                type="button"
                className="sidebar__icon-button"
                data-role="collapse"
                aria-label="Collapse connections"
                title="Collapse connections"
                onClick={() => collapse(true)}
              >
                <Icon id="panel-left" />
              </button>
            ) : null}
          </div>

          <div className="sidebar__heading">
            <h2 className="sidebar__label">Connections</h2>
            <button
              type="button"
              className="sidebar__icon-button"
              aria-label="Add host"
              title="Add host"
              onClick={() => props.onOpen("hostEditor")}
            >
              <Icon id="plus" />
            </button>
          </div>

          {/* The rail's search button and the expanded field share one place, so a click aimed at the
              button lands in the field when the sidebar expands under the pointer. */}
          <div className="sidebar__search-slot">
            <button
              type="button"
              className="sidebar__icon-button sidebar__rail-search"
              data-role="rail-search"
              aria-label="Search connections"
              onClick={openSearch}
            >
              <Icon id="search" />
            </button>
            <label className="sidebar__search">
              <input
                ref={searchRef}
                type="search"
                placeholder="Search connections"
                aria-label="Search connections"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                onFocus={() => setSearchFocused(true)}
                onBlur={() => setSearchFocused(false)}
              />
              <kbd>{shortcutLabel("k")}</kbd>
            </label>
          </div>

          <nav className="sidebar__filters" aria-label="Host groups">
            <SidebarItem icon="server" label="All hosts" count={snapshot.hosts.length} selected={groupId === null} onClick={() => setGroupId(null)} />
            <SidebarItem icon="zap" label="Quick connect" onClick={() => props.onOpen("quickConnect")} />
            {snapshot.groups.map((group) => (
              <SidebarItem
                key={group.id}
                icon="folder"
                label={group.label}
                count={countIn(group.id)}
                selected={groupId === group.id}
                onClick={() => setGroupId(groupId === group.id ? null : group.id)}
              />
            ))}
            <SidebarItem icon="folder-plus" label="New group" onClick={() => props.onOpen("groupEditor")} />
          </nav>

          <div className="sidebar__hosts">
            {rows.length === 0 ? (
              <p className="sidebar__empty sidebar__label">
                {search ? "No matching hosts. Try a different name or address." : "Save a host to keep its connection details here."}
              </p>
            ) : (
              <HostList rows={rows} onOpenHost={openHost} onEditHost={editHost} />
            )}
          </div>

          <div className="sidebar__bottom">
            <SidebarItem icon="library" label="Commands & notes" count={snapshot.snippets.length} onClick={() => props.onOpen("library")} />
            {pendingAgentRequests > 0 ? (
              <SidebarItem icon="bot" label="Review agent requests" count={pendingAgentRequests} onClick={() => props.onOpen("agentRequests")} />
            ) : null}
            <details className="sidebar__tools">
              {/* Named apart from its label, which the rail hides. */}
              <summary aria-label="Tools & integrations">
                <Icon id="chevron-right" className="sidebar__disclosure" />
                <span className="sidebar__label sidebar-item__label">Tools &amp; integrations</span>
              </summary>
              <SidebarItem icon="sparkles" label="Your AI" onClick={() => props.onOpen("ai")} />
              <SidebarItem
                icon="bot"
                label="Agent access"
                note={pendingAgentRequests > 0 ? `${pendingAgentRequests} pending` : undefined}
                onClick={() => props.onOpen("agentAccess")}
              />
              <SidebarItem icon="arrow-left-right" label="Import / export hosts" onClick={() => props.onOpen("importExport")} />
              <SidebarItem icon="cloud" label="Your sync service" onClick={() => props.onOpen("sync")} />
              <SidebarItem icon="download" label="Export encrypted vault" onClick={props.onExportVault} />
            </details>
            <SidebarItem icon="settings-2" label="Workspace settings" onClick={() => props.onOpen("settings")} />
            <SidebarItem icon="lock-keyhole" label="Lock vault" shortcut={shortcutLabel("l")} onClick={props.onLock} />
            <p className="sidebar__status sidebar__label">
              <Icon id="shield-check" /> Encrypted on this device <span className="sidebar__badge">0.1 PREVIEW</span>
            </p>
          </div>
        </div>
      </aside>
    </>
  );
}

// The host rows, drawn only where they are in view when the list is long.
const HostList = memo(function HostList({
  rows,
  onOpenHost,
  onEditHost,
}: {
  rows: Host[];
  onOpenHost: (host: Host) => void;
  onEditHost: (host: Host) => void;
}) {
  const drawn = useRowWindow(rows.length);
  return (
    <ul ref={drawn.listRef} style={drawn.listStyle} onFocus={drawn.onFocus} onBlur={drawn.onBlur}>
      {rows.slice(drawn.first, drawn.last).map((host, offset) => (
        <HostRow key={host.id} host={host} index={drawn.first + offset} count={rows.length} onOpenHost={onOpenHost} onEditHost={onEditHost} />
      ))}
    </ul>
  );
});

const HostRow = memo(function HostRow({
  host,
  index,
  count,
  onOpenHost,
  onEditHost,
}: {
  host: Host;
  index: number;
  count: number;
  onOpenHost: (host: Host) => void;
  onEditHost: (host: Host) => void;
}) {
  return (
    // The place in the whole list, which a screen reader cannot count from the rows drawn.
    <li className="host-row" data-row={index} aria-setsize={count} aria-posinset={index + 1}>
      <button
        type="button"
        className="host-row__open"
        onClick={() => onOpenHost(host)}
        title={`${markedText(host.label)}\n${markedText(hostTarget(host))}`}
      >
        <Icon id="terminal" />
        <span className="sidebar__label host-row__text">
          <span className="host-row__label">
            <Marked text={host.label} />
          </span>
          {/* A long address gives way; the port, shown because it is not 22, never does. */}
          <span className="host-row__target">
            <span className="host-row__address">
              <Marked text={hostAddress(host)} />
            </span>
            {hostPort(host)}
          </span>
        </span>
      </button>
      <button type="button" className="host-row__more sidebar__label" aria-label={`Edit ${host.label}`} onClick={() => onEditHost(host)}>
        •••
      </button>
    </li>
  );
});

function SidebarItem({
  icon,
  label,
  count,
  note,
  shortcut,
  selected,
  onClick,
}: {
  icon: IconId;
  label: string;
  count?: number;
  note?: string;
  shortcut?: string;
  selected?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={selected ? "sidebar-item is-selected" : "sidebar-item"}
      aria-pressed={selected === undefined ? undefined : selected}
      title={markedText(label)}
      onClick={onClick}
    >
      <Icon id={icon} />
      <span className="sidebar__label sidebar-item__label">
        <Marked text={label} />
      </span>
      {count !== undefined ? <span className="sidebar__label sidebar-item__count">{count}</span> : null}
      {note ? <span className="sidebar__label sidebar-item__count">{note}</span> : null}
      {shortcut ? <kbd className="sidebar__label">{shortcut}</kbd> : null}
    </button>
  );
}
