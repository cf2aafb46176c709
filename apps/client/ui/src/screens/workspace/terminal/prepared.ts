// Terminals made while their session still connects: the emulator, its element and its measured font are
// ready by the time the session is, so a new pane only moves the element in and starts polling, instead
// of laying out and measuring a whole new grid between "connected" and the first prompt.
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { Terminal } from "@xterm/xterm";
import { DEFAULT_PALETTE, FONT_SIZE, PALETTES } from "./palettes";

export interface MadeTerminal {
  terminal: Terminal;
  fitAddon: FitAddon;
  search: SearchAddon;
}

export function prefersReducedMotion(): boolean {
  return window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
}

// The emulator with the view's settings and its companions, not yet opened.
export function makeTerminal(): MadeTerminal {
  const terminal = new Terminal({
    // Blinking starts with focus and input (cursorRest.ts).
    cursorBlink: false,
    fontFamily: '"IBM Plex Mono", monospace',
    fontSize: FONT_SIZE.initial,
    lineHeight: 1.25,
    scrollback: 5000,
    scrollOnUserInput: true,
    convertEol: false,
    screenReaderMode: true,
    theme: PALETTES[DEFAULT_PALETTE],
    // The search companion draws its highlights as decorations, and the Unicode width versions are chosen
    // through the `unicode` interface: the emulator still counts both as proposed.
    allowProposedApi: true,
    // A hyperlink in the output (OSC 8) points where the server chose and the shell opens no windows:
    // activating one does nothing, rather than asking to navigate.
    linkHandler: { activate: () => undefined },
  });
  const fitAddon = new FitAddon();
  const search = new SearchAddon({ highlightLimit: 200 });
  terminal.loadAddon(fitAddon);
  terminal.loadAddon(search);
  // Cell widths as the server's C library counts them: emoji and other symbols that Unicode 9 made wide
  // take two cells (the emulator's own table still has Unicode 6), East Asian wide characters as before.
  terminal.loadAddon(new Unicode11Addon());
  terminal.unicode.activeVersion = "11";
  return { terminal, fitAddon, search };
}

interface Prepared extends MadeTerminal {
  // Laid out but invisible and inert, so the font is measured and nothing can reach the terminal.
  host: HTMLDivElement;
}

const prepared = new Map<string, Prepared>();

// Opens a terminal for a session that is still connecting, in a hidden host of about its pane's size.
export function prepareTerminal(sessionId: string, size: { width: number; height: number }): void {
  if (prepared.has(sessionId) || size.width <= 0 || size.height <= 0) return;
  const host = document.createElement("div");
  host.className = "tv-terminal-prepared";
  host.style.width = `${size.width}px`;
  host.style.height = `${size.height}px`;
  host.inert = true;
  host.setAttribute("aria-hidden", "true");
  document.body.appendChild(host);
  const made = makeTerminal();
  made.terminal.open(host);
  const ready = { ...made, host };
  prepared.set(sessionId, ready);
  // Sized in a task of its own, so the session list's next answer is not kept waiting behind both.
  setTimeout(() => prepared.get(sessionId) === ready && made.fitAddon.fit());
}

// The session's prepared terminal moved into `container`, or a new one opened there.
export function openTerminal(sessionId: string, container: HTMLElement): MadeTerminal {
  const ready = prepared.get(sessionId);
  prepared.delete(sessionId);
  if (!ready?.terminal.element) {
    ready?.terminal.dispose();
    ready?.host.remove();
    const made = makeTerminal();
    made.terminal.open(container);
    return made;
  }
  const { host, ...made } = ready;
  container.appendChild(ready.terminal.element);
  host.remove();
  return made;
}

// Disposes of the prepared terminals whose session no longer needs one (it failed, closed or is gone).
export function dropPreparedTerminals(keep: (sessionId: string) => boolean): void {
  for (const [sessionId, { terminal, host }] of prepared) {
    if (keep(sessionId)) continue;
    prepared.delete(sessionId);
    terminal.dispose();
    host.remove();
  }
}
