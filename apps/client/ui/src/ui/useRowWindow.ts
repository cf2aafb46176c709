import { useCallback, useEffect, useLayoutEffect, useState, type CSSProperties, type FocusEvent } from "react";

// Rows drawn beyond each edge of the view, so that Tab and Shift+Tab reach a drawn row before the list
// scrolls it into view and draws the ones after it.
const OVERSCAN = 6;
// Drawn before the rows' pitch is known (the first frame, or while the list is not laid out).
const FIRST_DRAWN = 40;

export interface RowWindow {
  // The rows to draw: indices first to last - 1, in order.
  first: number;
  last: number;
  // On the list element: the room of the rows not drawn, so the scroll range and every drawn row's place
  // are those of the whole list.
  listStyle: CSSProperties;
  // On the list element: keeps the row that holds focus drawn while it is scrolled out of view.
  onFocus: (event: FocusEvent<HTMLElement>) => void;
  onBlur: (event: FocusEvent<HTMLElement>) => void;
  listRef: (element: HTMLElement | null) => void;
}

// The row elements of the list carry their index in `data-row`.
const rowIndex = (element: Element | null): number | null => {
  const row = element?.closest<HTMLElement>("[data-row]");
  return row ? Number(row.dataset.row) : null;
};

function scrollParent(element: HTMLElement): HTMLElement | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

interface Geometry {
  pitch: number; // from one row's top to the next one's
  gap: number; // between two rows
  start: number; // where the first row would stand, in the scroller's content
  top: number; // the scroller's scrollTop
  height: number; // the scroller's visible height
}

// Which of `count` rows of one height to draw in a long list: those in the view of the list's scrolling
// ancestor, a few around them, the row that holds focus and the rows of `keep` (an open menu). The list
// stays one list of all its rows to layout and scrolling; only the rows far out of view are not in the
// document.
export function useRowWindow(count: number, keep: readonly number[] = []): RowWindow {
  const [list, setList] = useState<HTMLElement | null>(null);
  const [geometry, setGeometry] = useState<Geometry | null>(null);
  const [focused, setFocused] = useState<number | null>(null);

  const measure = useCallback(() => {
    if (!list) return;
    const scroller = scrollParent(list);
    const rows = list.querySelectorAll<HTMLElement>(":scope > [data-row]");
    if (!scroller || rows.length === 0) return;
    const frame = scroller.getBoundingClientRect();
    const one = rows[0].getBoundingClientRect();
    if (one.height === 0) return; // not laid out (hidden)
    const gap = parseFloat(getComputedStyle(list).rowGap) || 0;
    const pitch = rows.length > 1 ? rows[1].getBoundingClientRect().top - one.top : one.height + gap;
    const firstDrawn = Number(rows[0].dataset.row);
    const start = one.top - frame.top + scroller.scrollTop - firstDrawn * pitch;
    const next = { pitch, gap, start, top: scroller.scrollTop, height: scroller.clientHeight };
    setGeometry((last) =>
      last && Object.keys(next).every((key) => Math.abs(last[key as keyof Geometry] - next[key as keyof Geometry]) < 0.5) ? last : next,
    );
  }, [list]);

  useLayoutEffect(measure);

  useEffect(() => {
    if (!list) return;
    const scroller = scrollParent(list);
    if (!scroller) return;
    scroller.addEventListener("scroll", measure, { passive: true });
    const resizes = new ResizeObserver(measure);
    resizes.observe(scroller);
    resizes.observe(list);
    return () => {
      scroller.removeEventListener("scroll", measure);
      resizes.disconnect();
    };
  }, [list, measure]);

  let first = 0;
  let last = Math.min(count, FIRST_DRAWN);
  if (geometry && geometry.pitch > 0) {
    const { pitch, start, top, height } = geometry;
    first = Math.max(0, Math.floor((top - start) / pitch) - OVERSCAN);
    last = Math.min(count, Math.ceil((top + height - start) / pitch) + OVERSCAN);
    if (last <= first) last = Math.min(count, first + 1);
  }
  // A row that lost focus by leaving the document (a new listing) holds nothing.
  const holding = focused !== null && list?.contains(document.activeElement) ? focused : null;
  for (const index of [holding, ...keep]) {
    if (index === null || index >= count) continue;
    first = Math.min(first, index);
    last = Math.max(last, index + 1);
  }
  first = Math.min(first, Math.max(0, count - 1));

  const pitch = geometry?.pitch ?? 0;
  const listStyle: CSSProperties =
    pitch > 0 ? { paddingTop: first * pitch, paddingBottom: Math.max(0, (count - last) * pitch) } : {};

  return {
    first,
    last,
    listStyle,
    listRef: setList,
    onFocus: (event) => setFocused(rowIndex(event.target as Element)),
    onBlur: (event) => {
      if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocused(null);
    },
  };
}
