import { describe, expect, it } from "vitest";
import {
  capFrames,
  FLOOD_FRAME_MS,
  FrameCap,
  frameDelay,
  USER_UNCAPPED_MS,
  type Clock,
} from "../../src/screens/workspace/terminal/frameCap";

// A clock moved by hand: timers run when `advance` passes their time.
function manualClock() {
  let now = 0;
  let timers: { at: number; run: () => void; id: number }[] = [];
  let ids = 0;
  const clock: Clock = {
    now: () => now,
    setTimeout: (run, ms) => {
      ids += 1;
      timers.push({ at: now + ms, run, id: ids });
      return ids;
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
  };
  const advance = (ms: number) => {
    now += ms;
    for (const timer of timers.filter((t) => t.at <= now)) {
      timers = timers.filter((t) => t !== timer);
      timer.run();
    }
  };
  return { clock, advance, pending: () => timers.length };
}

describe("frame cap decision", () => {
  const moment = { flooding: true, now: 100, lastFrame: 90, uncappedUntil: -Infinity, interval: 33 };
  it.each([
    ["no flood: at once", { ...moment, flooding: false }, 0],
    ["flood, 10 ms after a frame: until 8 ms before the cap's end", moment, 15],
    ["flood, the cap's time has passed", { ...moment, now: 130 }, 0],
    ["flood, long after the last frame", { ...moment, now: 1000 }, 0],
    ["flood, no frame drawn yet", { ...moment, lastFrame: -Infinity }, 0],
    ["flood, a 66 ms cap", { ...moment, interval: 66 }, 48],
    ["flood, just after a key", { ...moment, uncappedUntil: 101 }, 0],
    ["flood, the key's time is over", { ...moment, uncappedUntil: 100 }, 15],
  ])("%s", (_name, given, wait) => {
    expect(frameDelay(given)).toBe(wait);
  });
});

describe("frame cap", () => {
  function capped() {
    const time = manualClock();
    const drawn: [number | undefined, number | undefined, number][] = [];
    const cap = new FrameCap((start, end, count) => drawn.push([start, end, count]), time.clock);
    return { ...time, cap, drawn };
  }

  it("while a flood lasts, holds the rows asked for until the cap's time, merged into one drawing", () => {
    const t = capped();
    t.cap.setFlooding(true);
    t.cap.drawn();
    t.cap.request(10, 12, 45);
    t.cap.request(3, 5, 45);
    t.cap.request(undefined, undefined, 45);
    t.cap.request(7, 8, 45);
    expect(t.drawn).toEqual([]);
    t.advance(FLOOD_FRAME_MS - 9);
    expect(t.drawn).toEqual([]);
    t.advance(1);
    expect(t.drawn).toEqual([[0, 44, 45]]);
    expect(t.pending()).toBe(0);
  });

  it("without a flood every request goes on at once", () => {
    const t = capped();
    t.cap.drawn();
    t.cap.request(1, 2, 45);
    expect(t.drawn).toEqual([[1, 2, 45]]);
  });

  it.each([
    ["the flood's end", (cap: FrameCap) => cap.setFlooding(false)],
    ["something the user did", (cap: FrameCap) => cap.userAction()],
    ["the view going away", (cap: FrameCap) => cap.dispose()],
  ])("hands what it holds on at once on %s", (_name, act) => {
    const t = capped();
    t.cap.setFlooding(true);
    t.cap.drawn();
    t.cap.request(4, 9, 45);
    act(t.cap);
    expect(t.drawn).toEqual([[4, 9, 45]]);
    expect(t.pending()).toBe(0);
  });

  it("after something the user did, draws uncapped for a while, then caps again", () => {
    const t = capped();
    t.cap.setFlooding(true);
    t.cap.userAction();
    t.cap.drawn();
    t.cap.request(0, 1, 45);
    expect(t.drawn).toHaveLength(1);
    t.advance(USER_UNCAPPED_MS);
    t.cap.drawn();
    t.cap.request(0, 1, 45);
    expect(t.drawn).toHaveLength(1);
  });

  it("after dispose draws every request straight on", () => {
    const t = capped();
    t.cap.setFlooding(true);
    t.cap.dispose();
    t.cap.drawn();
    t.cap.request(2, 3, 45);
    expect(t.drawn).toEqual([[2, 3, 45]]);
  });
});

describe("frame cap on the emulator", () => {
  function fakeTerminal() {
    const asked: number[][] = [];
    const renders: (() => void)[] = [];
    const debouncer = {
      refresh(start: number | undefined, end: number | undefined, count: number) {
        asked.push([start ?? -1, end ?? -1, count]);
      },
    };
    const terminal = {
      _core: { _renderService: { _renderDebouncer: debouncer } },
      onRender: (listener: () => void) => {
        renders.push(listener);
        return { dispose: () => renders.splice(renders.indexOf(listener), 1) };
      },
    };
    return { terminal, debouncer, asked, renders };
  }

  it("stands in front of the render debouncer and steps aside again", () => {
    const fake = fakeTerminal();
    const own = fake.debouncer.refresh;
    const time = manualClock();
    const attached = capFrames(fake.terminal, time.clock);
    expect(attached).not.toBeNull();
    attached!.cap.setFlooding(true);
    fake.renders.forEach((r) => r());
    fake.debouncer.refresh(1, 2, 45);
    expect(fake.asked).toEqual([]);
    attached!.detach();
    expect(fake.asked).toEqual([[1, 2, 45]]);
    expect(fake.debouncer.refresh).toBe(own);
    expect(fake.renders).toHaveLength(0);
  });

  it("leaves an emulator of another shape as it is", () => {
    expect(capFrames({ _core: { _renderService: {} }, onRender: () => ({ dispose() {} }) })).toBeNull();
    expect(capFrames({})).toBeNull();
    expect(capFrames(null)).toBeNull();
  });
});
