// On this desktop a middle click pastes the primary selection: what was last selected, which the terminal
// fills as text is selected in it. Left to the web view, the click pastes the clipboard instead (whatever was
// last copied, often a password), so the terminal takes the click and reads the selection through the shell.

import type { Terminal } from "@xterm/xterm";
import { canReadPrimarySelection, readPrimarySelectionText } from "../../../shared/clipboard";

const MIDDLE = 1;

interface Surface {
  element: HTMLElement;
  terminal: Terminal;
  paste: (text: string) => void;
  failed: (reason: unknown) => void;
}

// Every terminal on the page shares one pair of listeners: a click belongs to the terminal it was pressed
// in, else to the one it was released over, and only that one pastes.
const surfaces = new Set<Surface>();
let pressedIn: Surface | null = null;

const surfaceOf = (target: EventTarget | null): Surface | null => {
  for (const surface of surfaces) if (surface.element.contains(target as Node)) return surface;
  return null;
};

const onMouseDown = (event: MouseEvent) => {
  if (event.button === MIDDLE) pressedIn = surfaceOf(event.target);
};

// The web view pastes on the release, wherever the pointer went meanwhile, unless told not to; the emulator
// still sees the release.
const onMouseUp = (event: MouseEvent) => {
  if (event.button !== MIDDLE) return;
  const surface = pressedIn ?? surfaceOf(event.target);
  pressedIn = null;
  if (!surface || !surfaces.has(surface)) return;
  event.preventDefault();
  if (reportedToProgram(surface.terminal, event)) return;
  readPrimarySelectionText().then(surface.paste, surface.failed);
};

// Whether the emulator reports this click to the remote program (mouse tracking on; Shift lets the click
// through to the terminal itself, as it does for selecting).
function reportedToProgram(terminal: Terminal, event: MouseEvent): boolean {
  return terminal.modes.mouseTrackingMode !== "none" && !event.shiftKey;
}

// Takes the middle clicks of one terminal's surface; the returned function lets them go.
export function pasteSelectionOnMiddleClick(
  element: HTMLElement,
  terminal: Terminal,
  paste: (text: string) => void,
  failed: (reason: unknown) => void,
): () => void {
  if (!canReadPrimarySelection()) return () => undefined;
  const surface: Surface = { element, terminal, paste, failed };
  if (surfaces.size === 0) {
    window.addEventListener("mousedown", onMouseDown, true);
    window.addEventListener("mouseup", onMouseUp, true);
  }
  surfaces.add(surface);
  return () => {
    surfaces.delete(surface);
    if (pressedIn === surface) pressedIn = null;
    if (surfaces.size > 0) return;
    window.removeEventListener("mousedown", onMouseDown, true);
    window.removeEventListener("mouseup", onMouseUp, true);
  };
}
