// A scrolling tab strip: the active tab is brought into view whenever it changes (a click, Ctrl+PageUp or
// PageDown, a new session), and the strip counts the tabs that lie beyond either edge, so that the bar can
// say there are more.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

export interface Beyond {
  before: number;
  after: number;
}

// Room kept beside a tab brought into view: clear of the count laid over that edge, and enough of the next
// tab to show that it is there.
const MARGIN = 64;

// The tabs of the strip, each with the close button that follows it, in strip order.
function tabBoxes(strip: HTMLElement): { tab: DOMRect; end: DOMRect }[] {
  const tabs = [...strip.querySelectorAll<HTMLElement>('[role="tab"]')];
  const closes = [...strip.querySelectorAll<HTMLElement>("[data-tab-close]")];
  return tabs.map((tab, index) => ({ tab: tab.getBoundingClientRect(), end: (closes[index] ?? tab).getBoundingClientRect() }));
}

export function useTabStrip(active: string, count: number) {
  const stripRef = useRef<HTMLDivElement>(null);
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

  // Before paint, so that the active tab never shows out of view even for a frame.
  useLayoutEffect(() => {
    const strip = stripRef.current;
    const tab = strip?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');
    if (strip && tab) {
      const index = [...strip.querySelectorAll('[role="tab"]')].indexOf(tab);
      const end = strip.querySelectorAll<HTMLElement>("[data-tab-close]")[index] ?? tab;
      const frame = strip.getBoundingClientRect();
      const left = tab.getBoundingClientRect().left;
      const right = end.getBoundingClientRect().right;
      if (left < frame.left) strip.scrollLeft -= frame.left - left + MARGIN;
      else if (right > frame.right) strip.scrollLeft += right - frame.right + MARGIN;
    }
    measure();
  }, [active, count, measure]);

  // The strip is there only while there are tabs.
  const hasTabs = count > 0;
  useEffect(() => {
    const strip = stripRef.current;
    if (!strip) return;
    const observer = new ResizeObserver(measure);
    observer.observe(strip);
    return () => observer.disconnect();
  }, [measure, hasTabs]);

  // A page of the strip towards one edge.
  const scrollBy = (direction: -1 | 1) => {
    const strip = stripRef.current;
    if (strip) strip.scrollBy({ left: direction * strip.clientWidth * 0.8 });
  };
  // A vertical wheel turns the strip, which has no vertical scrolling of its own.
  const onWheel = (event: React.WheelEvent) => {
    const strip = stripRef.current;
    if (strip && event.deltaY !== 0 && Math.abs(event.deltaY) > Math.abs(event.deltaX)) strip.scrollLeft += event.deltaY;
  };

  return { stripRef, beyond, measure, scrollBy, onWheel };
}
