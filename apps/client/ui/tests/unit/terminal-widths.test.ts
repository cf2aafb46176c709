import { afterEach, describe, expect, it, vi } from "vitest";
import { makeTerminal } from "../../src/screens/workspace/terminal/prepared";

// The cells a character takes decide where the remote program's cursor is: they must be the widths the
// server's C library counts (Unicode 11 and later), or readline and full-screen programs draw past it.
describe("terminal cell widths", () => {
  afterEach(() => vi.unstubAllGlobals());

  const cases: [string, string, number][] = [
    ["emoji", "\u{1F600}", 2],
    ["check mark (wide since Unicode 9)", "\u2705", 2],
    ["hot beverage (wide since Unicode 9)", "\u2615", 2],
    ["East Asian wide", "\u4e2d", 2],
    ["Hangul syllable", "\uac00", 2],
    ["Latin letter", "a", 1],
    ["letter and combining accent", "e\u0301", 1],
    ["narrow symbol", "\u2192", 1],
  ];

  it.each(cases)("%s takes its cells", async (_name, text, cells) => {
    vi.stubGlobal("window", { matchMedia: () => ({ matches: false }) });
    const { terminal } = makeTerminal();
    await new Promise<void>((done) => terminal.write(`${text}|`, done));
    const line = terminal.buffer.active.getLine(0);
    expect(terminal.buffer.active.cursorX).toBe(cells + 1);
    expect(line?.getCell(cells)?.getChars()).toBe("|");
    terminal.dispose();
  });
});
