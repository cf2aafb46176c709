// Keys the terminal view takes for itself before the emulator sees them. Off Apple platforms Control+C is
// the shell's interrupt, so it copies only while text is selected.

import { isApplePlatform, isShortcut, type ShortcutEvent } from "../../../shared/shortcuts";

export type TerminalKeyAction = "copy" | "paste" | "selectAll" | "pageUp" | "pageDown" | "search";

export function terminalKeyAction(event: ShortcutEvent, hasSelection: boolean, userAgent: string): TerminalKeyAction | null {
  const apple = isApplePlatform(userAgent);
  const key = event.key.toLowerCase();
  const plain = !event.altKey;
  if (plain && key === "c" && hasSelection) {
    if (apple ? event.metaKey : event.ctrlKey && !event.metaKey) return "copy";
  }
  if (plain && key === "v" && (apple ? event.metaKey : event.ctrlKey && event.shiftKey && !event.metaKey)) return "paste";
  if (plain && key === "a" && event.metaKey) return "selectAll";
  if (event.shiftKey && !event.ctrlKey && !event.metaKey && !event.altKey) {
    if (event.key === "PageUp") return "pageUp";
    if (event.key === "PageDown") return "pageDown";
  }
  if (isShortcut(event, "f", userAgent)) return "search";
  return null;
}

// The on-screen keys of narrow screens, as the bytes a keyboard would send.
export const SCREEN_KEYS: { label: string; bytes: number[] }[] = [
  { label: "Esc", bytes: [27] },
  { label: "Tab", bytes: [9] },
  { label: "Ctrl C", bytes: [3] },
  { label: "↑", bytes: [27, 91, 65] },
  { label: "↓", bytes: [27, 91, 66] },
  { label: "←", bytes: [27, 91, 68] },
  { label: "→", bytes: [27, 91, 67] },
];
