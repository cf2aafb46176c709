// A tab strip that turns sideways: the active tab is brought into view whenever it changes (a click,
// Ctrl+PageUp or PageDown, a new session), and so is a tab or close button that takes focus; the strip counts
// the tabs that lie beyond either edge, so that the bar can say there are more.
//
// The strip clips its row and moves the buttons by a transform instead of scrolling: WebKitGTK gives the
// lower half of a sideways-scrolling strip to its scroll bar, drawn over the tabs, and hit-tests a scrolled
// row's buttons away from where it draws them, so a scrolled strip's tabs would not take a click.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

export interface Beyond {
  before: number;
  after: number;
}

// Room kept beside a tab brought into view: clear of the count laid over that edge, and enough of the next
// tab to show that it is there.
const MARGIN = 64;

// The custom property the buttons are moved by.
export const STRIP_OFFSET = "--tab-strip-offset";

// The tabs of the strip, each with the close button that follows it, in strip order.
function tabBoxes(strip: HTMLElement): { tab: DOMRect; end: DOMRect }[] {
  const tabs = [...strip.querySelectorAll<HTMLElement>('[role="tab"]')];
  const closes = [...strip.querySelectorAll<HTMLElement>("[data-tab-close]")];
  return tabs.map((tab, index) => ({ tab: tab.getBoundingClientRect(), end: (closes[index] ?? tab).getBoundingClientRect() }));
}

// The tab at `index` and the close button that ends it.
function tabAt(strip: HTMLElement, index: number): { left: number; right: number } | null {
  const tab = strip.querySelectorAll<HTMLElement>('[role="tab"]')[index];
  if (!tab) return null;
  const end = strip.querySelectorAll<HTMLElement>("[data-tab-close]")[index] ?? tab;
  return { left: tab.getBoundingClientRect().left, right: end.getBoundingClientRect().right };
}

export function useTabStrip(active: string, count: number) {
  const stripRef = useRef<HTMLDivElement>(null);
  const offset = useRef(0);
  const [beyond, setBeyond] = useState<Beyond>({ before: 0, after: 0 });

  const measure = useCallback(() => {
    const strip = stripRef.current;
    if (!strip) return;
    const frame = strip.getBoundingClientRect();
    const boxes = tabBoxes(strip);
    const before = boxes.filter(({ tab }) => tab.left < frame.left - 1).length;
    const after = boxes.filter(({ end }) => end.right > frame.right + 1).length;
    setBeyond((current) => (current.before === before && current.after === after ? current : { before, after }));
  }, []);

  // Moves the row to `next` pixels from its start, kept between its start and its end at the right edge.
  const moveTo = useCallback(
    (next: number) => {
      const strip = stripRef.current;
      if (!strip) return;
      const boxes = tabBoxes(strip);
      const frame = strip.getBoundingClientRect();
      const row = boxes.length > 0 ? boxes[boxes.length - 1].end.right - boxes[0].tab.left : 0;
      const clamped = Math.round(Math.max(0, Math.min(next, row - frame.width)));
      if (clamped !== offset.current) {
        offset.current = clamped;
        strip.style.setProperty(STRIP_OFFSET, `${-clamped}px`);
      }
      measure();
    },
    [measure],
  );

  // Brings the tab at `index` into view, with room beside it.
  const reveal = useCallback(
    (index: number) => {
      const strip = stripRef.current;
      const box = strip && tabAt(strip, index);
      if (!strip || !box) return moveTo(offset.current);
      const frame = strip.getBoundingClientRect();
      if (box.left < frame.left) moveTo(offset.current - (frame.left - box.left + MARGIN));
      else if (box.right > frame.right) moveTo(offset.current + box.right - frame.right + MARGIN);
      else moveTo(offset.current);
    },
    [moveTo],
  );

  // Before paint, so that the active tab never shows out of view even for a frame.
  useLayoutEffect(() => {
    const strip = stripRef.current;
    const tab = strip?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');
    if (strip && tab) reveal([...strip.querySelectorAll('[role="tab"]')].indexOf(tab));
    else moveTo(offset.current);
  }, [active, count, reveal, moveTo]);

  // The strip is there only while there are tabs; a wider strip may need less of a turn.
  const hasTabs = count > 0;
  useEffect(() => {
    const strip = stripRef.current;
    if (!strip) return;
    const observer = new ResizeObserver(() => moveTo(offset.current));
    observer.observe(strip);
    return () => observer.disconnect();
  }, [moveTo, hasTabs]);

  // A page of the strip towards one edge.
  const scrollBy = (direction: -1 | 1) => {
    const strip = stripRef.current;
    if (strip) moveTo(offset.current + direction * strip.clientWidth * 0.8);
  };
  // A wheel or a touchpad turns the strip, which has no vertical scrolling of its own.
  const onWheel = (event: React.WheelEvent) => {
    const delta = Math.abs(event.deltaY) > Math.abs(event.deltaX) ? event.deltaY : event.deltaX;
    if (delta !== 0) moveTo(offset.current + delta);
  };
  // A tab or close button reached by the keyboard comes into view, as a scrolling strip would bring it.
  const onFocus = (event: React.FocusEvent) => {
    const strip = stripRef.current;
    const target = event.target as HTMLElement;
    if (!strip) return;
    const closes = [...strip.querySelectorAll("[data-tab-close]")];
    const tabs = [...strip.querySelectorAll('[role="tab"]')];
    const index = target.matches("[data-tab-close]") ? closes.indexOf(target) : tabs.indexOf(target);
    if (index >= 0) reveal(index);
  };

  return { stripRef, beyond, scrollBy, onWheel, onFocus };
}
