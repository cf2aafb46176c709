// The dark terminal area: one terminal per connected or ended session, placed in the pane tree's
// rectangles, with the dividers between them and the overlay of a session that is still opening.
import { lazy, memo, Suspense, useEffect, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from "react";
import { focusIsNowhere, handFocus, NO_FOCUS_REQUEST, placeFocus, type FocusRequest } from "../../shared/focus";
import { Button } from "../../ui/Button";
import { Marked } from "../../ui/Marked";
import { DIVIDER_TITLE, dragRatio, keyRatio } from "./divider";
import { layoutPanes, leaves, type DividerRect, type PaneNode, type Rect } from "./paneTree";
import { endpoint, HOST_KEY_TITLE, type SessionView } from "./tabs";
import type { InputQueue } from "./terminal/inputQueue";
import type { FrameColors } from "./terminal/palettes";

// Loaded on first use: the first session that opens, or the first terminal shown.
let terminalModuleLoaded = false;
const terminalModule = () =>
  import("./terminal/TerminalView").then((module) => {
    terminalModuleLoaded = true;
    return module;
  });
const TerminalView = lazy(terminalModule);

const DENSE_ABOVE = 4;

export interface PaneAreaProps {
  views: SessionView[];
  active: string;
  // The tree to show, or null for the active session alone.
  tree: PaneNode<string> | null;
  narrow: boolean;
  names: Record<string, string>;
  focusRequests: Record<string, FocusRequest>;
  queueFor: (id: string) => InputQueue;
  onDirectory: (id: string, path: string) => void;
  onOpenPath: (id: string, path: string) => void;
  onActivate: (id: string) => void;
  onRatio: (path: string, ratio: number) => void;
  onCloseTab: (id: string) => void;
  onSize: (width: number, height: number) => void;
}

export function PaneArea(props: PaneAreaProps) {
  const { views, active, tree, narrow } = props;
  const areaRef = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const onSizeRef = useRef(props.onSize);
  onSizeRef.current = props.onSize;

  useEffect(() => {
    const area = areaRef.current;
    if (!area) return;
    const measure = () => {
      const next = { width: area.clientWidth, height: area.clientHeight };
      setSize((old) => (old.width === next.width && old.height === next.height ? old : next));
      onSizeRef.current(next.width, next.height);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(area);
    return () => observer.disconnect();
  }, []);

  usePreparedTerminals(views, size);

  const full: Rect = { left: 0, top: 0, width: size.width, height: size.height };
  const placed = tree ? layoutPanes(tree, full, narrow) : { panes: active ? [{ tab: active, rect: full }] : [], dividers: [] };
  const rectOf = new Map(placed.panes.map((pane) => [pane.tab, pane.rect]));
  const order = tree ? leaves(tree) : [active];
  const dense = placed.panes.length > DENSE_ABOVE;
  const activeView = views.find((view) => view.id === active);

  return (
    <div ref={areaRef} className={dense ? "pane-area is-dense" : "pane-area"}>
      {views
        .filter((view) => view.status === "connected" || view.status === "closed")
        .map((view) => {
          const rect = rectOf.get(view.id);
          return (
            <Pane
              key={view.id}
              view={view}
              rect={rect ?? full}
              visible={rect !== undefined}
              position={order.indexOf(view.id) + 1}
              name={props.names[view.id] || view.label}
              isActive={view.id === active}
              showActive={tree !== null}
              focusRequest={props.focusRequests[view.id] ?? NO_FOCUS_REQUEST}
              queue={props.queueFor(view.id)}
              onDirectory={props.onDirectory}
              onOpenPath={props.onOpenPath}
              onActivate={props.onActivate}
            />
          );
        })}
      {placed.dividers.map((divider) => (
        <PaneDivider key={divider.path} divider={divider} area={areaRef} onRatio={props.onRatio} />
      ))}
      {activeView && activeView.status !== "connected" && activeView.status !== "closed" ? (
        <ConnectionOverlay
          view={activeView}
          focusRequest={props.focusRequests[activeView.id] ?? NO_FOCUS_REQUEST}
          onClose={() => props.onCloseTab(activeView.id)}
        />
      ) : null}
    </div>
  );
}

// A session that is still opening has its terminal made meanwhile, about the size of a single pane (a new
// session opens as one); the terminal is dropped again when its session fails, closes or goes away.
const PANE_CHROME = { width: 18, height: 64 };
const isOpening = (view: SessionView) => view.status === "connecting" || view.status === "hostKey";

function usePreparedTerminals(views: SessionView[], size: { width: number; height: number }) {
  useEffect(() => {
    let live = true;
    const opening = views.filter(isOpening).map((view) => view.id);
    if (opening.length === 0 && !terminalModuleLoaded) return;
    const wanted = new Set([...opening, ...views.filter((view) => view.status === "connected").map((view) => view.id)]);
    const surface = { width: size.width - PANE_CHROME.width, height: size.height - PANE_CHROME.height };
    void terminalModule().then((module) => {
      if (!live) return;
      module.dropPreparedTerminals((id) => wanted.has(id));
      for (const id of opening) module.prepareTerminal(id, surface);
    });
    return () => {
      live = false;
    };
  }, [views, size]);
  useEffect(() => () => void (terminalModuleLoaded && terminalModule().then((module) => module.dropPreparedTerminals(() => false))), []);
}

interface PaneProps {
  view: SessionView;
  rect: Rect;
  visible: boolean;
  position: number;
  name: string;
  isActive: boolean;
  showActive: boolean;
  focusRequest: FocusRequest;
  queue: InputQueue;
  onDirectory: (id: string, path: string) => void;
  onOpenPath: (id: string, path: string) => void;
  onActivate: (id: string) => void;
}

// Memoised so a session list poll that changes nothing of this pane leaves its terminal alone.
const Pane = memo(function Pane({ view, rect, visible, position, name, isActive, showActive, focusRequest, queue, ...handlers }: PaneProps) {
  const { id, address } = view;
  // The heading follows the terminal's palette; until the view reports one, the dark default applies.
  const [frame, setFrame] = useState<FrameColors | null>(null);
  const colors = frame ? ({ "--tv-pane-bg": frame.background, "--tv-pane-ink": frame.ink, "--tv-pane-accent": frame.accent } as CSSProperties) : {};
  const style = visible ? { ...colors, left: rect.left, top: rect.top, width: rect.width, height: rect.height } : undefined;
  return (
    <section
      className={isActive ? "pane is-active" : "pane"}
      style={style}
      hidden={!visible}
      aria-label={`Pane ${position}: ${name}`}
      onFocusCapture={() => handlers.onActivate(id)}
    >
      <h3 className="pane__heading">
        <span>
          Pane {position}: <Marked text={name} />
        </span>
        {isActive && showActive ? <span className="pane__active">Active input</span> : null}
      </h3>
      <div className="pane__terminal">
        <Suspense fallback={<p className="pane__loading">Preparing terminal…</p>}>
          <TerminalView
            sessionId={id}
            address={address}
            queue={queue}
            visible={visible}
            focusRequest={focusRequest}
            onDirectory={(path) => handlers.onDirectory(id, path)}
            onOpenPath={(path) => handlers.onOpenPath(id, path)}
            onFrameColors={setFrame}
            endedBecause={view.status === "closed" ? view.error : null}
          />
        </Suspense>
      </div>
    </section>
  );
}, samePane);

function samePane(a: PaneProps, b: PaneProps): boolean {
  return (
    a.view.id === b.view.id &&
    a.view.address === b.view.address &&
    a.view.status === b.view.status &&
    a.view.error === b.view.error &&
    a.visible === b.visible &&
    a.position === b.position &&
    a.name === b.name &&
    a.isActive === b.isActive &&
    a.showActive === b.showActive &&
    a.focusRequest === b.focusRequest &&
    a.queue === b.queue &&
    a.rect.left === b.rect.left &&
    a.rect.top === b.rect.top &&
    a.rect.width === b.rect.width &&
    a.rect.height === b.rect.height
  );
}

function PaneDivider({
  divider,
  area,
  onRatio,
}: {
  divider: DividerRect;
  area: React.RefObject<HTMLDivElement | null>;
  onRatio: (path: string, ratio: number) => void;
}) {
  const { rect, orientation } = divider;
  const alongX = orientation === "columns";
  const follow = (event: ReactPointerEvent<HTMLDivElement>) => {
    const box = area.current?.getBoundingClientRect();
    if (!box) return;
    const position = alongX ? event.clientX - box.left : event.clientY - box.top;
    onRatio(divider.path, dragRatio(position, divider.regionStart, divider.regionSize));
  };
  return (
    <div
      role="separator"
      tabIndex={0}
      className={alongX ? "pane-divider is-vertical" : "pane-divider is-horizontal"}
      style={{ left: rect.left, top: rect.top, width: rect.width, height: rect.height }}
      aria-label={divider.label}
      aria-orientation={alongX ? "vertical" : "horizontal"}
      aria-valuemin={20}
      aria-valuemax={80}
      aria-valuenow={divider.ratio}
      aria-valuetext={`First pane ${divider.ratio} percent`}
      title={DIVIDER_TITLE}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        event.currentTarget.setPointerCapture(event.pointerId);
      }}
      onPointerMove={(event) => {
        if (event.currentTarget.hasPointerCapture(event.pointerId)) follow(event);
      }}
      onPointerUp={(event) => {
        if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
      }}
      onDoubleClick={() => onRatio(divider.path, 50)}
      onKeyDown={(event) => {
        const next = keyRatio(divider.ratio, orientation, event);
        if (next === null) return;
        event.preventDefault();
        onRatio(divider.path, next);
      }}
    />
  );
}

function ConnectionOverlay({ view, focusRequest, onClose }: { view: SessionView; focusRequest: FocusRequest; onClose: () => void }) {
  const failed = view.status === "failed";
  const title = failed ? "Connection failed" : view.status === "hostKey" ? HOST_KEY_TITLE : "Opening a secure connection…";
  const detail = view.error ?? (view.status === "hostKey" ? "Review the fingerprint before sending your credentials." : endpoint(view));
  const closeRef = useRef<HTMLButtonElement>(null);
  // A failed connection has no terminal to type in: its "Close tab" takes the focus the terminal would
  // have had (while focus is still where the act that asked for it left it), and the focus a closing
  // dialog or a vanished button leaves on the page (checked again after a frame, once a dialog has handed
  // focus back).
  useEffect(() => {
    if (!failed) return;
    if (focusIsNowhere()) placeFocus(closeRef.current);
    const frame = requestAnimationFrame(() => focusIsNowhere() && placeFocus(closeRef.current));
    return () => cancelAnimationFrame(frame);
  }, [failed, view.id]);
  useEffect(() => {
    if (failed && focusRequest.count) handFocus(focusRequest.mark, closeRef.current);
  }, [failed, focusRequest]);
  return (
    <div className={failed ? "pane-overlay is-failed" : "pane-overlay"} role={failed ? "alert" : "status"}>
      {failed ? null : <span className="tv-spinner" aria-hidden="true" />}
      <h3>{title}</h3>
      <p>{detail}</p>
      {failed ? (
        <Button ref={closeRef} variant="secondary" onClick={onClose}>
          Close tab
        </Button>
      ) : null}
    </div>
  );
}
