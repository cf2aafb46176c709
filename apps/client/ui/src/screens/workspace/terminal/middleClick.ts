// On this desktop a middle click pastes the primary selection: what was last selected, which the terminal
// fills as text is selected in it. Left to the web view, the click pastes the clipboard instead (whatever was
// last copied, often a password), so the view takes the click and reads the selection through the shell.

import type { Terminal } from "@xterm/xterm";
import { canReadPrimarySelection, readPrimarySelectionText } from "./clipboard";

const MIDDLE = 1;

// Whether the emulator reports this click to the remote program (mouse tracking on; Shift lets the click
// through to the terminal itself, as it does for selecting).
function reportedToProgram(terminal: Terminal, event: MouseEvent): boolean {
  return terminal.modes.mouseTrackingMode !== "none" && !event.shiftKey;
}

// Listens on the terminal's surface; the returned function stops listening.
export function pasteSelectionOnMiddleClick(
  surface: HTMLElement,
  terminal: Terminal,
  paste: (text: string) => void,
  failed: (reason: unknown) => void,
): () => void {
  if (!canReadPrimarySelection()) return () => undefined;
  const onMouseUp = (event: MouseEvent) => {
    if (event.button !== MIDDLE) return;
    // The web view pastes on the release unless told not to; the emulator still sees the release.
    event.preventDefault();
    if (reportedToProgram(terminal, event)) return;
    readPrimarySelectionText().then(paste, failed);
  };
  surface.addEventListener("mouseup", onMouseUp, true);
  return () => surface.removeEventListener("mouseup", onMouseUp, true);
}
