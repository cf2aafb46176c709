import type { ITheme } from "@xterm/xterm";

// The terminal keeps its own colours whatever the interface's appearance: output is written for a fixed
// palette, and switching it under running programs would only confuse.

export type PaletteName = "Graphite" | "Paper" | "Contrast";

export const PALETTE_NAMES: PaletteName[] = ["Graphite", "Paper", "Contrast"];
export const DEFAULT_PALETTE: PaletteName = "Graphite";

export const FONT_SIZE = { initial: 13, min: 11, max: 24 } as const;

export const PALETTES: Record<PaletteName, ITheme> = {
  // The technical tokens of the interface; bright colours stay the emulator's own.
  Graphite: {
    background: "#171b23",
    foreground: "#e2e7f0",
    cursor: "#b7cfff",
    selectionBackground: "#344769",
    black: "#566174",
    red: "#ff8e9c",
    green: "#93dcb2",
    yellow: "#ecc884",
    blue: "#91b9ff",
    magenta: "#d6a8ed",
    cyan: "#89d5de",
    white: "#e2e7f0",
  },
  Paper: {
    background: "#f8faf5",
    foreground: "#1e3027",
    cursor: "#1e3027",
    selectionBackground: "#b7d0b3",
    black: "#1e3027",
    red: "#982c2c",
    green: "#226337",
    yellow: "#76540a",
    blue: "#21548d",
    magenta: "#793c85",
    cyan: "#126567",
    white: "#58675d",
    brightBlack: "#526157",
    brightRed: "#a72f2f",
    brightGreen: "#246534",
    brightYellow: "#755000",
    brightBlue: "#174c87",
    brightMagenta: "#7b3786",
    brightCyan: "#075e61",
    brightWhite: "#26372d",
  },
  Contrast: {
    background: "#000000",
    foreground: "#ffffff",
    cursor: "#ffffff",
    selectionBackground: "#34549b",
    black: "#000000",
    red: "#ff9595",
    green: "#8dff99",
    yellow: "#ffff85",
    blue: "#9cc9ff",
    magenta: "#f0adff",
    cyan: "#80ffff",
    white: "#ffffff",
  },
};

// What the pane around a terminal takes from its palette: the heading strip's colours.
export interface FrameColors {
  background: string;
  ink: string;
  accent: string;
}

export function frameColors(name: PaletteName): FrameColors {
  const { background, foreground, cursor } = PALETTES[name];
  return { background: background!, ink: foreground!, accent: cursor! };
}
