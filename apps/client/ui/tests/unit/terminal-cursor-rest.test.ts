import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { restCursor, type RestingTerminal } from "../../src/screens/workspace/terminal/cursorRest";

// The emulator's blink option, its input events and a hidden input that may hold focus.
function fakeTerminal(focused: boolean) {
  const listeners = new Map<string, Set<() => void>>();
  const data = new Set<() => void>();
  const document = { activeElement: null as unknown };
  const textarea = {
    ownerDocument: document,
    addEventListener: (type: string, listener: () => void) => (listeners.get(type) ?? listeners.set(type, new Set()).get(type)!).add(listener),
    removeEventListener: (type: string, listener: () => void) => listeners.get(type)?.delete(listener),
  };
  if (focused) document.activeElement = textarea;
  const terminal: RestingTerminal = {
    options: { cursorBlink: false },
    onData: (listener) => (data.add(listener), { dispose: () => data.delete(listener) }),
    textarea: textarea as unknown as HTMLTextAreaElement,
  };
  const fire = (type: string) => [...(listeners.get(type) ?? [])].forEach((listener) => listener());
  return { terminal, fire, type: () => [...data].forEach((listener) => listener()), listening: () => data.size + [...listeners.values()].reduce((n, s) => n + s.size, 0) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the terminal's cursor at rest", () => {
  it("blinks from focus, stops after the desktop's time-out, and starts again with a key or input", () => {
    const { terminal, fire, type } = fakeTerminal(false);
    restCursor(terminal, { blink: true, timeout: 10 }, false);
    expect(terminal.options.cursorBlink).toBe(false);
    fire("focus");
    expect(terminal.options.cursorBlink).toBe(true);
    vi.advanceTimersByTime(9999);
    expect(terminal.options.cursorBlink).toBe(true);
    vi.advanceTimersByTime(1);
    expect(terminal.options.cursorBlink).toBe(false);
    fire("keydown");
    expect(terminal.options.cursorBlink).toBe(true);
    // Each key starts the time-out afresh.
    vi.advanceTimersByTime(6000);
    type();
    vi.advanceTimersByTime(6000);
    expect(terminal.options.cursorBlink).toBe(true);
    vi.advanceTimersByTime(4000);
    expect(terminal.options.cursorBlink).toBe(false);
  });

  it.each([
    ["the desktop's cursors do not blink", { blink: false, timeout: 10 }, false],
    ["the user prefers reduced motion", { blink: true, timeout: 10 }, true],
  ])("never blinks where %s", (_name, desktop, reduced) => {
    const { terminal, fire, type } = fakeTerminal(true);
    terminal.options.cursorBlink = true;
    restCursor(terminal, desktop, reduced);
    fire("focus");
    fire("keydown");
    type();
    expect(terminal.options.cursorBlink).toBe(false);
  });

  it("blinks at once in a terminal that already holds focus, for ever where the desktop's time-out says so", () => {
    const { terminal } = fakeTerminal(true);
    restCursor(terminal, { blink: true, timeout: 2147483647 }, false);
    expect(terminal.options.cursorBlink).toBe(true);
    vi.advanceTimersByTime(3600 * 1000);
    expect(terminal.options.cursorBlink).toBe(true);
  });

  it("stops its timer and listeners when the view goes", () => {
    const { terminal, listening } = fakeTerminal(true);
    const stop = restCursor(terminal, { blink: true, timeout: 10 }, false);
    stop();
    expect(listening()).toBe(0);
    vi.advanceTimersByTime(10000);
    expect(terminal.options.cursorBlink).toBe(true);
  });
});
