// The toolbar over the terminals: the active tab's name and address, the "Session actions" menu (compose,
// split, tile and the pane options), the side panel toggles, "Find file" and, on narrow screens, the first
// pane's size.
import { shortcutLabel } from "../../shared/shortcuts";
import { Button } from "../../ui/Button";
import { Marked } from "../../ui/Marked";
import { nudgeRatio } from "./divider";
import type { Orientation } from "./paneTree";
import type { SessionView } from "./tabs";
import { addressPort } from "../../shared/endpoint";

export type SidePanel = "files" | "tunnels" | null;

export interface SessionToolbarProps {
  activeView: SessionView | undefined;
  name: string;
  actionsRef: React.RefObject<HTMLDetailsElement | null>;
  onCompose?: () => void;
  canSplit: boolean;
  onSplit: () => void;
  connectedCount: number;
  onTileAll: () => void;
  // The pane options, shown while a tree exists.
  hasTree: boolean;
  onSinglePane: () => void;
  phoneSized: boolean;
  focusMode: boolean;
  onToggleFocus: () => void;
  orientation: Orientation;
  onOrientation: (orientation: Orientation) => void;
  onNameTab: () => void;
  sidePanel: SidePanel;
  onSidePanel: (panel: Exclude<SidePanel, null>) => void;
  onFindFile: () => void;
  // The root split's ratio on narrow screens, else null.
  narrowRatio: number | null;
  onRootRatio: (ratio: number) => void;
}

export function SessionToolbar(props: SessionToolbarProps) {
  const { activeView } = props;
  const activeConnected = activeView?.status === "connected";
  const closeMenu = () => {
    if (props.actionsRef.current) props.actionsRef.current.open = false;
  };
  return (
    <div className="session-toolbar">
      <p className="session-toolbar__name">
        {activeView ? (
          <>
            <strong>
              <Marked text={props.name} />
            </strong>{" "}
            <span className="session-toolbar__target">
              <Marked text={activeView.port !== 22 ? addressPort(activeView.address, activeView.port) : activeView.address} />
            </span>
          </>
        ) : (
          "Select a connection"
        )}
      </p>
      <details ref={props.actionsRef} className="workspace-menu">
        <summary>Session actions</summary>
        <div className="workspace-menu__panel" onClick={(event) => (event.target as HTMLElement).closest("button") && closeMenu()}>
          <button type="button" className="workspace-menu__item" disabled={!props.onCompose} onClick={props.onCompose}>
            Compose command
          </button>
          <button type="button" className="workspace-menu__item" disabled={!props.canSplit} title="Split the active pane; retile to fit when space is tight." onClick={props.onSplit}>
            Split pane
          </button>
          <button type="button" className="workspace-menu__item" disabled={props.connectedCount < 2} onClick={props.onTileAll}>
            Tile all ({props.connectedCount})
          </button>
          {props.hasTree ? (
            <>
              <button type="button" className="workspace-menu__item" onClick={props.onSinglePane}>
                Single pane
              </button>
              <button type="button" className="workspace-menu__item" disabled={props.phoneSized} onClick={props.onToggleFocus}>
                {props.phoneSized ? "Phone focus" : props.focusMode ? "Show split" : "Focus pane"}
              </button>
              <label className="workspace-menu__select" onClick={(event) => event.stopPropagation()}>
                Terminal pane arrangement
                <select value={props.orientation} onChange={(event) => props.onOrientation(event.target.value as Orientation)}>
                  <option value="columns">Side by side</option>
                  <option value="rows">Stacked</option>
                </select>
              </label>
            </>
          ) : null}
          <button type="button" className="workspace-menu__item" disabled={!activeView} onClick={props.onNameTab}>
            Name tab
          </button>
        </div>
      </details>
      {activeConnected ? (
        <div className="session-toolbar__toggles">
          {(["files", "tunnels"] as const).map((panel) => (
            <Button key={panel} size="small" variant="secondary" aria-pressed={props.sidePanel === panel} onClick={() => props.onSidePanel(panel)}>
              {panel === "files" ? "Files" : "Tunnels"}
            </Button>
          ))}
        </div>
      ) : null}
      <Button size="small" variant="secondary" icon="search" title={`Find file (${shortcutLabel("p")})`} onClick={props.onFindFile}>
        Find file <kbd className="session-toolbar__shortcut">{shortcutLabel("p")}</kbd>
      </Button>
      {props.narrowRatio !== null ? (
        <div className="session-toolbar__ratio" role="group" aria-label="First pane">
          <Button size="small" variant="ghost" aria-label="Make first pane smaller" onClick={() => props.onRootRatio(nudgeRatio(props.narrowRatio!, -5))}>
            −
          </Button>
          <span>{props.narrowRatio}%</span>
          <Button size="small" variant="ghost" aria-label="Make first pane larger" onClick={() => props.onRootRatio(nudgeRatio(props.narrowRatio!, 5))}>
            +
          </Button>
        </div>
      ) : null}
    </div>
  );
}
