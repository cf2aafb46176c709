// The workspace's header: the hosts toggle, one tab per session row and the "Workspace options" menu with
// the saved layouts.
import { useState } from "react";
import { useTabStrip } from "./useTabStrip";
import type { WorkspaceTemplate } from "../../api/records";
import { Icon } from "../../ui/Icon";
import { Marked } from "../../ui/Marked";
import { LayoutList } from "./SavedLayouts";
import type { SessionView } from "./tabs";

export interface WorkspaceHeaderProps {
  views: SessionView[];
  active: string;
  names: Record<string, string>;
  layouts: WorkspaceTemplate[];
  // Saving needs a connected session of a saved host, and no opening under way.
  canSave: boolean;
  opening: boolean;
  optionsRef: React.Ref<HTMLDetailsElement>;
  hostsToggleRef: React.Ref<HTMLButtonElement>;
  onToggleHosts: () => void;
  onSelectTab: (id: string) => void;
  onCloseTab: (id: string) => void;
  onOpenLayout: (template: WorkspaceTemplate) => void;
  onSaveLayout: (existing?: WorkspaceTemplate) => void;
  onDeleteLayout: (template: WorkspaceTemplate) => void;
}

export function WorkspaceHeader(props: WorkspaceHeaderProps) {
  const [showLayouts, setShowLayouts] = useState(false);
  const { views, active, names } = props;
  const { stripRef, beyond, scrollBy, onWheel, onFocus } = useTabStrip(active, views.length);
  return (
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
      {views.length > 0 ? (
        // The tab list holds the tabs alone; each close button follows its tab on screen (by its order in
        // the strip) while staying outside the list, where a screen reader expects only tabs. The page's
        // top-level heading is read by screen readers; the tabs show what it names.
        <div className="tab-strip">
          <h1 className="tv-visually-hidden">Connections</h1>
          <div className="workspace__tabs" ref={stripRef} onWheel={onWheel} onFocus={onFocus}>
            <div className="tab-strip__group" role="tablist" aria-label="Sessions">
              {views.map((view, index) => (
                <button
                  key={view.id}
                  type="button"
                  role="tab"
                  aria-selected={view.id === active}
                  className={view.id === active ? "session-tab__select is-active" : "session-tab__select"}
                  style={{ order: 2 * index }}
                  onClick={() => props.onSelectTab(view.id)}
                >
                  <span className={`status-dot is-${view.status}`} aria-hidden="true" />
                  <TabLabel name={names[view.id]} />
                </button>
              ))}
            </div>
            <div className="tab-strip__group">
              {views.map((view, index) => (
                <button
                  key={view.id}
                  type="button"
                  data-tab-close=""
                  className={view.id === active ? "session-tab__close is-active" : "session-tab__close"}
                  style={{ order: 2 * index + 1 }}
                  aria-label={`Close ${names[view.id]}`}
                  onClick={() => props.onCloseTab(view.id)}
                >
                  <Icon id="x" size={14} />
                </button>
              ))}
            </div>
          </div>
          {/* Over the strip's edges, so that their coming and going never moves a tab. */}
          {beyond.before > 0 ? <MoreTabs side="before" count={beyond.before} onClick={() => scrollBy(-1)} /> : null}
          {beyond.after > 0 ? <MoreTabs side="after" count={beyond.after} onClick={() => scrollBy(1)} /> : null}
        </div>
      ) : (
        <h1 className="workspace__title">Connections</h1>
      )}
      <details ref={props.optionsRef} className="workspace-menu workspace__options">
        <summary title="Saved workspaces and layout options" aria-label="Workspace options">
          <Icon id="columns-2" />
        </summary>
        <div className="workspace-menu__panel">
          <button type="button" className="workspace-menu__item" aria-expanded={showLayouts} onClick={() => setShowLayouts((on) => !on)}>
            Workspaces ({props.layouts.length})
          </button>
          {showLayouts ? (
            <LayoutList
              layouts={props.layouts}
              disabled={props.opening}
              onOpen={props.onOpenLayout}
              onRename={(template) => props.onSaveLayout(template)}
              onDelete={props.onDeleteLayout}
            />
          ) : null}
          <button type="button" className="workspace-menu__item" disabled={!props.canSave || props.opening} onClick={() => props.onSaveLayout()}>
            Save layout
          </button>
        </div>
      </details>
    </header>
  );
}

// Says how many tabs lie beyond one edge of the strip, and turns the strip towards them.
function MoreTabs({ side, count, onClick }: { side: "before" | "after"; count: number; onClick: () => void }) {
  const words = `${count} more ${count === 1 ? "tab" : "tabs"} ${side === "before" ? "to the left" : "to the right"}`;
  return (
    <button type="button" className={`tab-strip__more is-${side}`} aria-label={words} title={words} onClick={onClick}>
      {side === "before" ? <Icon id="chevron-right" size={14} className="tab-strip__back" /> : null}
      <span>{count}</span>
      {side === "after" ? <Icon id="chevron-right" size={14} /> : null}
    </button>
  );
}

// A tab's name, cut short with an ellipsis when the tab is narrow, but never its number: that is what tells
// two tabs of one name apart.
function TabLabel({ name }: { name: string }) {
  const numbered = /^(.*\S) (\(\d+\))$/s.exec(name);
  return (
    <span className="session-tab__label">
      <span className="session-tab__name">
        <Marked text={numbered ? numbered[1] : name} />
      </span>
      {numbered ? <span className="session-tab__number">{` ${numbered[2]}`}</span> : null}
    </span>
  );
}
