// The ratio a pane divider sets from a drag position or a key.
import { RATIO_MAX, RATIO_MIN, type Orientation } from "./paneTree";

export const DIVIDER_TITLE = "Drag to resize. Arrow keys adjust; Home/End set limits; Enter resets.";
export const RESET_RATIO = 50;

export function clampRatio(ratio: number): number {
  return Math.min(RATIO_MAX, Math.max(RATIO_MIN, ratio));
}

// The pointer's position along the split region: the divider's own half-width is taken off both ends so
// the pointer stays over the divider's middle.
export function dragRatio(position: number, regionStart: number, regionSize: number): number {
  if (regionSize <= 12) return RESET_RATIO;
  return clampRatio(Math.round((100 * (position - regionStart - 6)) / (regionSize - 12)));
}

export interface DividerKey {
  key: string;
  shiftKey: boolean;
}

// The new ratio for a key on a divider moving along `orientation`, or null when the key is not one of its.
export function keyRatio(ratio: number, orientation: Orientation, event: DividerKey): number | null {
  const step = event.shiftKey ? 10 : 2;
  const [less, more] = orientation === "columns" ? ["ArrowLeft", "ArrowRight"] : ["ArrowUp", "ArrowDown"];
  switch (event.key) {
    case less:
      return clampRatio(ratio - step);
    case more:
      return clampRatio(ratio + step);
    case "Home":
      return RATIO_MIN;
    case "End":
      return RATIO_MAX;
    case "Enter":
      return RESET_RATIO;
    default:
      return null;
  }
}

// The narrow screen's "Make first pane smaller/larger" buttons.
export function nudgeRatio(ratio: number, delta: number): number {
  return clampRatio(ratio + delta);
}
