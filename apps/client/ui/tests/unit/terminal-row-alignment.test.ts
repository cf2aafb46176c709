import { describe, expect, it } from "vitest";
import { batchRowAlignment } from "../../src/screens/workspace/terminal/rowAlignment";

// A row copy whose measured width is `width` while unstretched; it counts the measurements.
function row(width: number) {
  const element = {
    style: { transform: "scaleX(9)" },
    measured: 0,
    getBoundingClientRect() {
      element.measured += 1;
      return { width: element.style.transform === "" ? width : -1 };
    },
  };
  return element;
}

function fakeTerminal() {
  const manager = {
    _rowColumns: new WeakMap<object, number[]>(),
    _renderService: { dimensions: { css: { cell: { width: 8 } } } },
    _alignRowWidth(_row: unknown) {
      throw new Error("the emulator's own alignment ran");
    },
  };
  return { terminal: { _core: { _accessibilityManager: { value: manager } } }, manager };
}

describe("screen-reader row alignment", () => {
  it("stretches every row of a frame as the emulator would, measuring each once after all are cleared", async () => {
    const fake = fakeTerminal();
    expect(batchRowAlignment(fake.terminal)).not.toBeNull();
    const wide = row(40);
    const empty = row(10);
    const plain = row(30);
    fake.manager._rowColumns.set(wide, [0, 1, 2, 10]); // the last entry: the row's width in columns
    fake.manager._rowColumns.set(empty, []);
    for (const r of [wide, empty, plain, wide]) fake.manager._alignRowWidth(r);
    // Nothing is measured while the emulator still fills the frame's rows.
    expect(wide.measured + empty.measured + plain.measured).toBe(0);
    await Promise.resolve();
    expect(wide.style.transform).toBe(`scaleX(${(10 * 8) / 40})`);
    expect(empty.style.transform).toBe("");
    expect(plain.style.transform).toBe("");
    expect([wide.measured, empty.measured, plain.measured]).toEqual([1, 1, 1]);
  });

  it("leaves an emulator of another shape as it is", () => {
    expect(batchRowAlignment({ _core: { _accessibilityManager: { value: {} } } })).toBeNull();
    expect(batchRowAlignment({})).toBeNull();
    expect(batchRowAlignment(null)).toBeNull();
  });

  it("gives the emulator its own alignment back", () => {
    const fake = fakeTerminal();
    const own = fake.manager._alignRowWidth;
    batchRowAlignment(fake.terminal)?.();
    expect(fake.manager._alignRowWidth).toBe(own);
  });
});
