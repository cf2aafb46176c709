import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { describe, expect, it } from "vitest";

// The core keeps a limited number of zero-width characters after each printed one, because the emulator
// stacks them all into one cell. It counts by its own copy of the emulator's width table: were the two to
// differ, a mark the core does not know would stack without limit.
const CORE_TABLE = fileURLToPath(new URL("../../../../../libs/connection-core/src/session/mark_limit.cpp", import.meta.url));

function coreRanges(): [number, number][] {
  const source = readFileSync(CORE_TABLE, "utf8");
  const table = /kZeroWidth\[\] = \{([^;]*)\};/.exec(source);
  if (!table) throw new Error("no zero-width table in the core's source");
  return [...table[1].matchAll(/\{(0x[0-9A-F]+), (0x[0-9A-F]+)\}/g)].map((m) => [Number(m[1]), Number(m[2])]);
}

function emulatorRanges(): [number, number][] {
  let provider: { wcwidth: (codePoint: number) => number } | undefined;
  new Unicode11Addon().activate({ unicode: { register: (p: typeof provider) => (provider = p) } } as never);
  const ranges: [number, number][] = [];
  let start = -1;
  for (let codePoint = 0xa0; codePoint <= 0x110000; codePoint += 1) {
    const zero = codePoint <= 0x10ffff && provider!.wcwidth(codePoint) === 0;
    if (zero && start < 0) start = codePoint;
    if (!zero && start >= 0) {
      ranges.push([start, codePoint - 1]);
      start = -1;
    }
  }
  return ranges;
}

describe("the core's zero-width characters", () => {
  it("are the emulator's", () => {
    const core = coreRanges();
    expect(core.length).toBeGreaterThan(300);
    expect(core).toEqual(emulatorRanges());
  });
});
