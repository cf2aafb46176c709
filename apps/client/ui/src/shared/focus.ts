// Where focus may go after an asynchronous event (a reply, a late listing, a lazily loaded view that
// mounts): only while it is still where the user's own act left it, or nowhere. The act takes a mark; a
// hand-over made later with that mark goes ahead unless the user has moved focus since (a click into a
// field, Tab, a shortcut). Focus the page places itself (a hand-over, a dialog opening or handing focus
// back) is not a move of the user's.

export interface FocusMark {
  readonly scope: Scope;
  readonly moves: number;
  readonly element: Element | null;
  readonly placement: number;
}

// A rising request for focus, with the mark of the act that made it.
export interface FocusRequest {
  readonly count: number;
  readonly mark: FocusMark;
}

interface Focusable {
  focus(options?: FocusOptions): void;
}

// Moves are counted apart inside modal dialogs: while one is open the page under it cannot take focus, and
// what the user does there (answering a server key review, say) leaves the page's focus where it was.
type Scope = "page" | "dialog";
const moves: Record<Scope, number> = { page: 0, dialog: 0 };
let placing = false;
let placement = 0;
let placed: Element | null = null;
let last: EventTarget | null = null;

const scopeOf = (element: Element | null): Scope =>
  (element ? element.closest("dialog") : document.querySelector("dialog[open]")) ? "dialog" : "page";

// A focus event on the element that already had it (the window coming back, say) is no move.
if (typeof document !== "undefined") {
  document.addEventListener(
    "focusin",
    (event) => {
      if (!placing && event.target !== last) moves[scopeOf(event.target instanceof Element ? event.target : null)] += 1;
      last = event.target;
    },
    true,
  );
}

function focusedElement(): Element | null {
  if (typeof document === "undefined") return null;
  const active = document.activeElement;
  return active && active !== document.body ? active : null;
}

// Focus on the page itself, or on nothing: where a closed dialog or a removed control leaves it.
export const focusIsNowhere = (): boolean => focusedElement() === null;

export function markFocus(): FocusMark {
  const element = focusedElement();
  const scope = typeof document === "undefined" ? "page" : scopeOf(element);
  return { scope, moves: moves[scope], element, placement };
}

export const NO_FOCUS_REQUEST: FocusRequest = { count: 0, mark: { scope: "page", moves: -1, element: null, placement: 0 } };

// Whether focus is still where the act of `mark` left it: on the element it was on, on the one the page
// placed it on since, or nowhere. Both the count of moves and the element are compared, so a move the
// browser did not announce (a window without focus sends no focus events) still counts.
export function focusStayed(mark: FocusMark): boolean {
  const now = focusedElement();
  if (now === null) return true;
  if (moves[mark.scope] !== mark.moves) return false;
  return now === mark.element || (placement > mark.placement && now === placed);
}

// The page's own move of focus, on the user's behalf.
export function placeFocus(target: Focusable | null | undefined, options?: FocusOptions): void {
  if (!target) return;
  placing = true;
  try {
    target.focus(options);
  } finally {
    placing = false;
  }
  placement += 1;
  placed = focusedElement();
  last = placed;
}

// Moves focus to `target` when it is still where the act of `mark` left it; says whether it did.
export function handFocus(mark: FocusMark, target: Focusable | null | undefined, options?: FocusOptions): boolean {
  if (!target || !focusStayed(mark)) return false;
  placeFocus(target, options);
  return true;
}
