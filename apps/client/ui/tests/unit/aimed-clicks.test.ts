import { describe, expect, it } from "vitest";
import { aimsAt, type Point, type PointerSighting } from "../../src/ui/useAimedClicks";

const at = (x: number, y: number): Point => ({ x, y });
const event = (type: string, x: number, y: number, patch: Partial<PointerSighting> = {}): PointerSighting => ({
  type,
  pointerType: "mouse",
  clientX: x,
  clientY: y,
  isTrusted: true,
  ...patch,
});

describe("which pointer events aim at what lies under them", () => {
  it.each([
    // The browser's own move after the page changed under a resting pointer is no move.
    ["a move at the resting point", at(10, 20), event("pointermove", 10, 20), false],
    ["a move to another point", at(10, 20), event("pointermove", 11, 20), true],
    ["the first move seen", null, event("pointermove", 10, 20), false],
    // A click where the pointer rests aims at nothing new.
    ["a press at the resting point", at(10, 20), event("pointerdown", 10, 20), false],
    ["a press away from the last point seen", at(10, 20), event("pointerdown", 300, 20), true],
    ["a press before the pointer was ever seen", null, event("pointerdown", 10, 20), false],
    ["a release elsewhere", at(10, 20), event("pointerup", 40, 20), false],
    ["a touch where the last touch was", at(10, 20), event("pointerdown", 10, 20, { pointerType: "touch" }), true],
    ["a pen landing", null, event("pointerdown", 10, 20, { pointerType: "pen" }), true],
    ["a scripted move", at(10, 20), event("pointermove", 50, 50, { isTrusted: false }), false],
  ])("%s", (_name, previous, sighting, aims) => {
    expect(aimsAt(previous, sighting)).toBe(aims);
  });
});
