// In screen-reader mode the terminal keeps a hidden copy of its visible rows for assistive technology, and
// on every drawn frame stretches each copy to the width of its row on screen: it clears the copy's
// stretch, measures the copy and stretches it again, row after row, so that every measurement lays the
// page out anew (a frame of 45 rows costs 45 layouts). This does the same work for all the rows of a
// frame at once: every stretch cleared, every copy measured in one layout, every copy stretched, before
// the frame is drawn. What a screen reader finds is unchanged.
//
// The emulator has no interface for this either (see announcements.ts): the fields below are those of the
// pinned @xterm/xterm 6.0.0; when any is missing the terminal is left as it is.

interface AligningManager {
  _alignRowWidth(row: HTMLElement): void;
  _rowColumns: WeakMap<HTMLElement, number[]>;
  _renderService: { dimensions: { css: { cell: { width: number } } } };
}

interface AligningCore {
  _accessibilityManager?: { value?: Partial<AligningManager> };
}

function alignable(manager: Partial<AligningManager> | undefined): manager is AligningManager {
  return (
    typeof manager?._alignRowWidth === "function" &&
    manager._rowColumns instanceof WeakMap &&
    typeof manager._renderService?.dimensions?.css?.cell?.width === "number"
  );
}

// Batches the row stretching of `terminal`, an opened xterm.js Terminal in screen-reader mode. Returns the
// function that undoes it, or null when the emulator's core is not shaped as expected.
export function batchRowAlignment(terminal: unknown): (() => void) | null {
  const manager = (terminal as { _core?: AligningCore } | null)?._core?._accessibilityManager?.value;
  if (!alignable(manager)) return null;
  const original = manager._alignRowWidth;
  const waiting = new Set<HTMLElement>();
  const alignWaiting = () => {
    const rows = [...waiting];
    waiting.clear();
    for (const row of rows) row.style.transform = "";
    const widths = rows.map((row) => row.getBoundingClientRect().width);
    const cell = manager._renderService.dimensions.css.cell.width;
    rows.forEach((row, index) => {
      const columns = manager._rowColumns.get(row)?.slice(-1)?.[0];
      if (columns) row.style.transform = `scaleX(${(columns * cell) / widths[index]})`;
    });
  };
  manager._alignRowWidth = (row: HTMLElement) => {
    // A microtask runs before the frame is drawn, once the emulator has filled every row of it.
    if (waiting.size === 0) queueMicrotask(alignWaiting);
    waiting.add(row);
  };
  return () => {
    manager._alignRowWidth = original;
  };
}
