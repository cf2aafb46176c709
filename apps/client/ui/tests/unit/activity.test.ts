import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createActivityReporter, watchActivity } from "../../src/frame/activity";

describe("activity reporting", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  it("a held key reports at most once a second", () => {
    const report = vi.fn();
    const onEvent = createActivityReporter(report);
    // Key repeat every 30 ms for 2.5 s.
    for (let t = 0; t <= 2500; t += 30) {
      vi.setSystemTime(t);
      onEvent({ isTrusted: true });
    }
    // Reports at 0, then at the first repeats at or after 1000 and 2000 ms since the last report began.
    expect(report).toHaveBeenCalledTimes(3);
  });

  it("exactly 1000 ms after the last report counts again; 999 ms does not", () => {
    const report = vi.fn();
    const onEvent = createActivityReporter(report);
    onEvent({ isTrusted: true });
    vi.advanceTimersByTime(999);
    onEvent({ isTrusted: true });
    expect(report).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    onEvent({ isTrusted: true });
    expect(report).toHaveBeenCalledTimes(2);
  });

  it("synthetic events report nothing and do not hold back the next trusted one", () => {
    const report = vi.fn();
    const onEvent = createActivityReporter(report);
    onEvent({ isTrusted: false });
    vi.advanceTimersByTime(5000);
    onEvent({ isTrusted: false });
    expect(report).not.toHaveBeenCalled();
    onEvent({ isTrusted: true });
    expect(report).toHaveBeenCalledTimes(1);
  });

  it("listens to the four input events in the capture phase, passively, and removes them again", () => {
    const target = new EventTarget();
    const added = vi.spyOn(target, "addEventListener");
    const removed = vi.spyOn(target, "removeEventListener");
    const stop = watchActivity(target, vi.fn());
    const expected = ["keydown", "pointerdown", "pointermove", "wheel"].map((type) => [
      type,
      { capture: true, passive: true },
    ]);
    expect(added.mock.calls.map(([type, , options]) => [type, options])).toEqual(expected);
    stop();
    expect(removed.mock.calls.map(([type, , options]) => [type, options])).toEqual(expected);
    expect(removed.mock.calls.map(([, listener]) => listener)).toEqual(added.mock.calls.map(([, l]) => l));
  });
});
