// During a flood the terminal would draw every row of the view at every animation frame, and on a machine
// that draws on the CPU the drawing takes most of the flood's time. Output that outruns the drawing does
// not need sixty frames a second: while a flood lasts, a frame is drawn at most once each FLOOD_FRAME_MS,
// so the time between goes to parsing. A typing user, a resize, a selection, a search and the end of the
// flood are drawn at the next frame as before.
//
// The emulator asks for a frame through its render debouncer's `refresh` (rows to draw); the cap stands in
// front of it, holding the rows asked for until the cap's time has passed. The emulator has no interface
// for this: the fields below are those of the pinned @xterm/xterm 6.0.0; when any is missing the terminal
// is left as it is (`capFrames` says so).

import type { IDisposable } from "@xterm/xterm";

// At most one frame each this many milliseconds while a flood lasts.
export const FLOOD_FRAME_MS = 33;
// A frame is asked for this much before the cap's end: the browser draws it at the display's next
// refresh, so the frame drawn is the one at the cap's end rather than one refresh after it.
const EARLY_MS = 8;
// After something the user did, frames go uncapped for this long: the echo of a key comes back a round
// trip later, and what follows Ctrl+C is the rest of the flood.
export const USER_UNCAPPED_MS = 250;

export type DrawRows = (start: number | undefined, end: number | undefined, rowCount: number) => void;

export interface Clock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(timer: unknown): void;
}

const browserClock: Clock = {
  now: () => performance.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

// What decides whether a frame asked for now is drawn at the next refresh or held.
export interface FrameMoment {
  // Output waits beyond what one frame shows.
  flooding: boolean;
  now: number;
  // When the last frame was drawn (-Infinity before the first).
  lastFrame: number;
  // Until when frames go uncapped after something the user did (-Infinity when nothing did).
  uncappedUntil: number;
  // At most one frame each this many milliseconds while capped.
  interval: number;
}

// Milliseconds to hold a frame asked for at `moment.now`; 0: ask for it at once.
export function frameDelay(moment: FrameMoment): number {
  if (!moment.flooding || moment.now < moment.uncappedUntil) return 0;
  return Math.max(0, moment.lastFrame + moment.interval - EARLY_MS - moment.now);
}

export class FrameCap {
  private flooding = false;
  private uncappedUntil = -Infinity;
  private lastFrame = -Infinity;
  private held: { start: number; end: number; rowCount: number } | null = null;
  private timer: unknown = null;
  private closed = false;

  constructor(
    private readonly draw: DrawRows,
    private readonly clock: Clock = browserClock,
    private readonly interval = FLOOD_FRAME_MS,
  ) {}

  // The emulator asks to draw these rows (undefined: from the first, to the last).
  request(start: number | undefined, end: number | undefined, rowCount: number): void {
    if (this.closed) return this.draw(start, end, rowCount);
    const from = start ?? 0;
    const to = end ?? rowCount - 1;
    this.held = this.held
      ? { start: Math.min(this.held.start, from), end: Math.max(this.held.end, to), rowCount }
      : { start: from, end: to, rowCount };
    const wait = this.delay();
    if (wait === 0) return this.release();
    if (this.timer === null) this.timer = this.clock.setTimeout(() => this.release(), wait);
  }

  // A frame has been drawn.
  drawn(): void {
    this.lastFrame = this.clock.now();
  }

  // Whether output waits beyond what one frame shows; the end of a flood is drawn at the next frame.
  setFlooding(flooding: boolean): void {
    this.flooding = flooding;
    if (this.delay() === 0) this.release();
  }

  // The user did something: what it changes is drawn at the next frame, and so is what follows for a while.
  userAction(): void {
    this.uncappedUntil = this.clock.now() + USER_UNCAPPED_MS;
    this.release();
  }

  // Hands what is held on and steps aside for good.
  dispose(): void {
    this.release();
    this.closed = true;
  }

  private delay(): number {
    const { flooding, uncappedUntil, lastFrame, interval } = this;
    return frameDelay({ flooding, now: this.clock.now(), lastFrame, uncappedUntil, interval });
  }

  private release(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    const rows = this.held;
    this.held = null;
    if (rows) this.draw(rows.start, rows.end, rows.rowCount);
  }
}

interface RenderDebouncer {
  refresh: DrawRows;
}

interface CappableCore {
  _renderService?: { _renderDebouncer?: Partial<RenderDebouncer> };
}

interface RenderingTerminal {
  _core?: CappableCore;
  onRender?: (listener: () => void) => IDisposable;
}

export interface AttachedFrameCap {
  cap: FrameCap;
  // Gives the emulator its own drawing back.
  detach: () => void;
}

// Puts a FrameCap in front of the drawing of `terminal`, an opened xterm.js Terminal; null when the
// emulator's core is not shaped as expected and nothing was changed.
export function capFrames(terminal: unknown, clock?: Clock): AttachedFrameCap | null {
  const shaped = terminal as RenderingTerminal | null;
  const debouncer = shaped?._core?._renderService?._renderDebouncer;
  if (!debouncer || typeof debouncer.refresh !== "function" || typeof shaped?.onRender !== "function") return null;
  const own = debouncer.refresh;
  const cap = new FrameCap((start, end, rowCount) => own.call(debouncer, start, end, rowCount), clock);
  debouncer.refresh = (start, end, rowCount) => cap.request(start, end, rowCount);
  const frames = shaped.onRender(() => cap.drawn());
  return {
    cap,
    detach: () => {
      frames.dispose();
      debouncer.refresh = own;
      cap.dispose();
    },
  };
}

interface ResizingTerminal {
  onResize(listener: () => void): IDisposable;
  onSelectionChange(listener: () => void): IDisposable;
}

// What the user does anywhere in the view (`root`: keys in the grid or the search bar, clicks, selections,
// the wheel) and a resize of the grid lift the cap. Returns the function that stops listening.
export function uncapOnUserAction(root: EventTarget, terminal: ResizingTerminal, cap: FrameCap): () => void {
  const lift = () => cap.userAction();
  const events = ["keydown", "pointerdown", "wheel"];
  for (const name of events) root.addEventListener(name, lift, { capture: true, passive: true });
  const listeners = [terminal.onResize(lift), terminal.onSelectionChange(lift)];
  return () => {
    for (const name of events) root.removeEventListener(name, lift, { capture: true });
    for (const listener of listeners) listener.dispose();
  };
}
