import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ANNOUNCED_LINES, spareCharacterReports } from "../../src/screens/workspace/terminal/announcements";

// A core shaped like the emulator's: character reports go to a live region that counts its lines.
function fakeTerminal(lines: number) {
  const heard: string[] = [];
  const region = { _liveRegionLineCount: lines, _handleChar(_character: string) {} };
  const reports = {
    listener: (character: string) => heard.push(character),
    fire(character: string) {
      this.listener(character);
    },
  };
  const manager: { value?: typeof region } = { value: region };
  return { terminal: { _core: { _inputHandler: { _onA11yChar: reports }, _accessibilityManager: manager } }, heard, region, manager };
}

const TOO_MUCH = "Too much output to announce, navigate to rows manually to read";

// The emulator's live region as it works: printed characters come through the input handler's reports,
// line feeds straight from the parser; what arrives waits for the next drawing of the rows, at most one a
// second with one trailing drawing for the requests in between, while the closing sentence is written at
// once. A key empties the region.
function liveRegionEmulator() {
  const element = { textContent: "" as string | null };
  const region = {
    _liveRegion: element,
    _liveRegionLineCount: 0,
    _charsToAnnounce: "",
    _handleChar(character: string) {
      if (this._liveRegionLineCount >= ANNOUNCED_LINES) return;
      this._charsToAnnounce += character;
      if (character === "\n" && ++this._liveRegionLineCount === ANNOUNCED_LINES) this._liveRegion.textContent += TOO_MUCH;
    },
  };
  // Both listeners call the region's handler by name, as the emulator's do.
  const reports = { fire: (character: string) => region._handleChar(character) };
  const lineFeed = () => region._handleChar("\n");
  let drawnAt = -Infinity;
  let trailing: ReturnType<typeof setTimeout> | undefined;
  const draw = () => {
    drawnAt = Date.now();
    element.textContent += region._charsToAnnounce;
    region._charsToAnnounce = "";
  };
  const rendered = () => {
    const since = Date.now() - drawnAt;
    if (since >= 1000) draw();
    else
      trailing ??= setTimeout(() => {
        trailing = undefined;
        draw();
      }, 1000 - since);
  };
  return {
    terminal: { _core: { _inputHandler: { _onA11yChar: reports }, _accessibilityManager: { value: region } } },
    write(text: string) {
      for (const character of text) {
        if (character === "\n") lineFeed();
        else if (character !== "\r") reports.fire(character);
      }
      rendered();
    },
    key() {
      element.textContent = "";
      region._liveRegionLineCount = 0;
    },
    region: () => element.textContent ?? "",
  };
}

describe("screen-reader character reports", () => {
  it.each([
    [0, ["a"]],
    [ANNOUNCED_LINES - 1, ["a"]],
    [ANNOUNCED_LINES, []],
    [ANNOUNCED_LINES + 5, []],
  ])("with %i lines in the live region a report reaches it: %j", (lines, heard) => {
    const fake = fakeTerminal(lines);
    expect(spareCharacterReports(fake.terminal)).not.toBeNull();
    fake.terminal._core._inputHandler._onA11yChar.fire("a");
    expect(fake.heard).toEqual(heard);
  });

  it("lets reports through again once a key clears the region, and while no region is there", () => {
    const fake = fakeTerminal(ANNOUNCED_LINES);
    spareCharacterReports(fake.terminal);
    const { fire } = fake.terminal._core._inputHandler._onA11yChar;
    fire.call(fake.terminal._core._inputHandler._onA11yChar, "x");
    fake.region._liveRegionLineCount = 0;
    fake.terminal._core._inputHandler._onA11yChar.fire("y");
    fake.manager.value = undefined;
    fake.terminal._core._inputHandler._onA11yChar.fire("z");
    expect(fake.heard).toEqual(["y", "z"]);
  });

  describe("the sentence that closes an announcement", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    const output = Array.from({ length: 60 }, (_, i) => `${i + 1}\r\n`).join("");
    // What a reader hears after Enter on `seq 1 60`: the line break of the command line, the output's
    // first 20 lines, then the sentence.
    const heard = ["", ...Array.from({ length: 20 }, (_, i) => String(i + 1)), TOO_MUCH];
    it.each([
      ["the command line's break drawn before the output", [[0, "\r\n"], [5, output]]],
      ["the break and the output in one write", [[0, "\r\n" + output]]],
      ["the output split inside one drawing interval", [[0, "\r\n" + output.slice(0, 20)], [5, output.slice(20)]]],
      ["the output's start drawn a second before the rest", [[0, "\r\n" + output.slice(0, 20)], [1500, output.slice(20)]]],
    ] as [string, [number, string][]][])("reads the lines first with %s", (_timing, writes) => {
      const emulator = liveRegionEmulator();
      expect(spareCharacterReports(emulator.terminal)).not.toBeNull();
      vi.advanceTimersByTime(5000);
      emulator.key();
      for (const [after, text] of writes) {
        vi.advanceTimersByTime(after);
        emulator.write(text);
      }
      vi.advanceTimersByTime(5000);
      expect(emulator.region().split("\n")).toEqual(heard);
      // A key starts a new announcement, read out whole.
      emulator.key();
      emulator.write("heard-42\r\n");
      vi.advanceTimersByTime(5000);
      expect(emulator.region()).toBe("heard-42\n");
    });
  });

  it("undoing restores the emulator's own reports", () => {
    const fake = fakeTerminal(ANNOUNCED_LINES);
    const reports = fake.terminal._core._inputHandler._onA11yChar;
    const original = { fire: reports.fire, handleChar: fake.region._handleChar };
    spareCharacterReports(fake.terminal)?.();
    expect({ fire: reports.fire, handleChar: fake.region._handleChar }).toEqual(original);
  });

  it.each([
    ["no core", {}],
    ["no input handler", { _core: { _accessibilityManager: { value: { _liveRegionLineCount: 0 } } } }],
    ["no reports", { _core: { _inputHandler: {}, _accessibilityManager: { value: { _liveRegionLineCount: 0 } } } }],
    ["no live region", { _core: { _inputHandler: { _onA11yChar: { fire() {} } }, _accessibilityManager: {} } }],
    ["a region without a line count", { _core: { _inputHandler: { _onA11yChar: { fire() {} } }, _accessibilityManager: { value: {} } } }],
    [
      "a region without its character handler",
      { _core: { _inputHandler: { _onA11yChar: { fire() {} } }, _accessibilityManager: { value: { _liveRegionLineCount: 0 } } } },
    ],
  ])("leaves a core with %s alone", (_what, terminal) => {
    const before = JSON.stringify(terminal);
    expect(spareCharacterReports(terminal)).toBeNull();
    expect(JSON.stringify(terminal)).toBe(before);
  });
});
