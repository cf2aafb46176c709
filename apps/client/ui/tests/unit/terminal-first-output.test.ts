import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { noteTerminalOutput, terminalOutputOrBound } from "../../src/screens/workspace/terminal/firstOutput";

// Whether a wait has settled after the microtasks of the current turn ran.
async function settled(wait: Promise<void>): Promise<boolean> {
  let done = false;
  void wait.then(() => (done = true));
  await Promise.resolve();
  await Promise.resolve();
  return done;
}

describe("waiting for a terminal's first output", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  let next = 0;
  const session = () => `session-${++next}`;

  it("settles at once for a terminal that has shown output", async () => {
    const id = session();
    noteTerminalOutput(id);
    expect(await settled(terminalOutputOrBound(id, 500))).toBe(true);
  });

  it("settles with the first output, before the bound, for every waiter of that session only", async () => {
    const id = session();
    const other = session();
    const first = terminalOutputOrBound(id, 500);
    const second = terminalOutputOrBound(id, 500);
    const unrelated = terminalOutputOrBound(other, 500);
    vi.advanceTimersByTime(300);
    expect(await settled(first)).toBe(false);
    noteTerminalOutput(id);
    expect(await settled(first)).toBe(true);
    expect(await settled(second)).toBe(true);
    expect(await settled(unrelated)).toBe(false);
    // The bound of a settled wait does nothing later.
    expect(vi.getTimerCount()).toBe(1);
  });

  it("settles at the bound when the terminal stays silent, not before", async () => {
    const id = session();
    const wait = terminalOutputOrBound(id, 500);
    vi.advanceTimersByTime(499);
    expect(await settled(wait)).toBe(false);
    vi.advanceTimersByTime(1);
    expect(await settled(wait)).toBe(true);
    // A late first output finds nobody waiting and breaks nothing.
    noteTerminalOutput(id);
    expect(await settled(terminalOutputOrBound(id, 500))).toBe(true);
  });
});
