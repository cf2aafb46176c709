import { describe, expect, it } from "vitest";
import { ANNOUNCED_LINES, spareCharacterReports } from "../../src/screens/workspace/terminal/announcements";

// A core shaped like the emulator's: character reports go to a live region that counts its lines.
function fakeTerminal(lines: number) {
  const heard: string[] = [];
  const region = { _liveRegionLineCount: lines };
  const reports = {
    listener: (character: string) => heard.push(character),
    fire(character: string) {
      this.listener(character);
    },
  };
  const manager: { value?: typeof region } = { value: region };
  return { terminal: { _core: { _inputHandler: { _onA11yChar: reports }, _accessibilityManager: manager } }, heard, region, manager };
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

  it("reads the lines of one large write before the sentence that closes them", () => {
    // The emulator's own region: characters wait for the next drawing, the closing sentence is written
    // at once.
    const TOO_MUCH = "Too much output to announce";
    const element = { textContent: "" as string | null };
    const region = { _liveRegionLineCount: 0, _charsToAnnounce: "", _liveRegion: element };
    const reports = {
      fire(character: string) {
        if (region._liveRegionLineCount >= ANNOUNCED_LINES) return;
        region._charsToAnnounce += character;
        if (character === "\n" && ++region._liveRegionLineCount === ANNOUNCED_LINES) element.textContent += TOO_MUCH;
      },
    };
    const draw = () => {
      element.textContent += region._charsToAnnounce;
      region._charsToAnnounce = "";
    };
    const terminal = { _core: { _inputHandler: { _onA11yChar: reports }, _accessibilityManager: { value: region } } };
    expect(spareCharacterReports(terminal)).not.toBeNull();
    for (const character of "prompt\n") reports.fire(character);
    draw();
    for (let line = 1; line <= 40; line++) for (const character of `${line}\n`) reports.fire(character);
    draw();
    const lines = (element.textContent ?? "").split("\n");
    expect(lines).toEqual(["prompt", ...Array.from({ length: ANNOUNCED_LINES - 1 }, (_, i) => String(i + 1)), TOO_MUCH]);
  });

  it("undoing restores the emulator's own reports", () => {
    const fake = fakeTerminal(ANNOUNCED_LINES);
    const reports = fake.terminal._core._inputHandler._onA11yChar;
    const original = reports.fire;
    spareCharacterReports(fake.terminal)?.();
    expect(reports.fire).toBe(original);
  });

  it.each([
    ["no core", {}],
    ["no input handler", { _core: { _accessibilityManager: { value: { _liveRegionLineCount: 0 } } } }],
    ["no reports", { _core: { _inputHandler: {}, _accessibilityManager: { value: { _liveRegionLineCount: 0 } } } }],
    ["no live region", { _core: { _inputHandler: { _onA11yChar: { fire() {} } }, _accessibilityManager: {} } }],
    ["a region without a line count", { _core: { _inputHandler: { _onA11yChar: { fire() {} } }, _accessibilityManager: { value: {} } } }],
  ])("leaves a core with %s alone", (_what, terminal) => {
    const before = JSON.stringify(terminal);
    expect(spareCharacterReports(terminal)).toBeNull();
    expect(JSON.stringify(terminal)).toBe(before);
  });
});
