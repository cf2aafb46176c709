// Buttons whose click must land on what the user aimed at: such a button takes a pointer's click only once
// the pointer has moved on it since the button came to where it is. A button that slides under a resting
// pointer (the card above it went away, the list scrolled) is not pressed by a click meant for what was
// there before. A key press on the focused button is aimed by the focus and is taken.
import { useCallback, useEffect, useRef, type MouseEvent } from "react";

export const AIMED_ATTRIBUTE = "data-aimed";

export type Point = { x: number; y: number };
export type PointerSighting = Pick<PointerEvent, "type" | "pointerType" | "clientX" | "clientY" | "isTrusted">;

// Whether a pointer event, seen after the pointer was last seen at `previous` (null: never), aims at what
// lies under it now. When the page changes under a resting pointer, the browser sends a move of its own at
// the same point: only a change of place is a move. A press away from where the pointer was last seen
// moved there too, though no move was reported (a driven pointer jumps). A touch or a pen lands where it
// is aimed, with nothing resting there before.
export function aimsAt(previous: Point | null, event: PointerSighting): boolean {
  if (!event.isTrusted) return false;
  if (event.type === "pointerdown" && event.pointerType !== "mouse") return true;
  if (event.type !== "pointermove" && event.type !== "pointerdown") return false;
  return previous !== null && (previous.x !== event.clientX || previous.y !== event.clientY);
}

// Where the pointer was last seen, from the moment this module loads, so that the first move over a freshly
// opened dialog is already known as a move.
let lastPointer: Point | null = null;
const moveListeners = new Set<(at: Point) => void>();

function seen(event: PointerEvent) {
  if (!event.isTrusted) return;
  const previous = lastPointer;
  const at = { x: event.clientX, y: event.clientY };
  lastPointer = at;
  if (!aimsAt(previous, event)) return;
  for (const listener of moveListeners) listener(at);
}

if (typeof window !== "undefined") {
  for (const type of ["pointermove", "pointerdown", "pointerup"] as const) window.addEventListener(type, seen, { capture: true, passive: true });
}

function placeOf(element: Element): string {
  const box = element.getBoundingClientRect();
  return `${box.left} ${box.top} ${box.width} ${box.height}`;
}

// `taken(event)` in the click handler of a button marked with AIMED_ATTRIBUTE: whether the click counts.
export function useAimedClicks() {
  // Each aimed button the pointer moved on, with the place it had then.
  const armed = useRef(new WeakMap<Element, string>());

  useEffect(() => {
    const moved = (at: Point) => {
      // Found by place, not by the event's target: a disabled button receives no pointer events.
      const button = document.elementFromPoint(at.x, at.y)?.closest(`[${AIMED_ATTRIBUTE}]`);
      if (button) armed.current.set(button, placeOf(button));
    };
    moveListeners.add(moved);
    return () => {
      moveListeners.delete(moved);
    };
  }, []);

  return useCallback((event: MouseEvent<HTMLElement>) => {
    if (!event.nativeEvent.isTrusted) return false;
    // A click without a pointer press (detail 0) comes from Enter or Space on the focused button.
    if (event.detail === 0) return true;
    const place = armed.current.get(event.currentTarget);
    return place !== undefined && place === placeOf(event.currentTarget);
  }, []);
}
