// In screen-reader mode the terminal reads out what arrives after a key press through a live region: up to
// 21 lines, then "Too much output to announce", then nothing until the next key or a blur. On the way it
// reports every printed character to that region as an event of its own, and goes on doing so while the
// region ignores them: during a flood that is millions of events for nothing, more than a third of the
// terminal's own work. This lets a character's report through only while the region still takes it, so
// what a screen reader hears is unchanged.
//
// The region also writes its "Too much output" sentence at once, on the line feed that ends its 21st line,
// while the characters before it wait for the next drawing of the rows (at most one a second). Whenever
// some of those lines had not been drawn yet, the sentence came before them, glued to the first that
// waited. The region's character handler, through which both printed characters and line feeds pass, is
// wrapped so that the lines still waiting go in front of the sentence as it is written.
//
// The emulator has no interface for this. The fields below are those of the pinned @xterm/xterm 6.0.0;
// when any is missing the terminal is left as it is (every report goes through) and
// `spareCharacterReports` says so.

// The live region stops taking characters once it holds this many lines (the emulator's own bound).
export const ANNOUNCED_LINES = 21;

interface CharReports {
  fire(character: string): void;
}

interface LiveRegion {
  _liveRegionLineCount: number;
  // Takes one printed character or line feed; writes the closing sentence on the line feed that ends the
  // last announced line.
  _handleChar(character: string): void;
  // The text waiting for the next drawing, and the element it goes to.
  _charsToAnnounce?: unknown;
  _liveRegion?: { textContent: string | null };
}

// The parts of the emulator's core this relies on.
interface AnnouncingCore {
  _inputHandler?: { _onA11yChar?: CharReports };
  _accessibilityManager?: { value?: Partial<LiveRegion> };
}

function announcing(region: Partial<LiveRegion> | undefined): region is LiveRegion {
  return typeof region?._liveRegionLineCount === "number" && typeof region._handleChar === "function";
}

// Gates the character reports of `terminal`, an opened xterm.js Terminal in screen-reader mode, and keeps
// the region's closing sentence after the lines it closes. Returns the function that undoes both, or null
// when the emulator's core is not shaped as expected and nothing was changed.
export function spareCharacterReports(terminal: unknown): (() => void) | null {
  const core = (terminal as { _core?: AnnouncingCore } | null)?._core;
  const reports = core?._inputHandler?._onA11yChar;
  const manager = core?._accessibilityManager;
  const region = manager?.value;
  if (!manager || !reports || typeof reports.fire !== "function" || !announcing(region)) return null;
  const fire = reports.fire;
  reports.fire = function (this: CharReports, character: string) {
    // Held back only when the region is known to drop it.
    if ((manager.value?._liveRegionLineCount ?? 0) >= ANNOUNCED_LINES) return;
    fire.call(this, character);
  };
  const handleChar = region._handleChar;
  region._handleChar = function (this: LiveRegion, character: string) {
    // Only the line feed that ends the last announced line writes the sentence.
    const closing = character === "\n" && this._liveRegionLineCount === ANNOUNCED_LINES - 1;
    if (!closing) return handleChar.call(this, character);
    const shown = this._liveRegion?.textContent?.length;
    handleChar.call(this, character);
    if (this._liveRegionLineCount === ANNOUNCED_LINES && shown !== undefined) announceWaitingLinesFirst(this, shown);
  };
  return () => {
    reports.fire = fire;
    region._handleChar = handleChar;
  };
}

// The region has just written its closing sentence after the `shown` characters it held: the lines still
// waiting for the next drawing go in front of it.
function announceWaitingLinesFirst(region: LiveRegion, shown: number) {
  const element = region._liveRegion;
  const waiting = region._charsToAnnounce;
  if (!element || typeof waiting !== "string" || waiting.length === 0) return;
  const text = element.textContent ?? "";
  element.textContent = text.slice(0, shown) + waiting + text.slice(shown);
  region._charsToAnnounce = "";
}
