// The terminal's cursor at rest, as the desktop's own terminals keep theirs: it blinks only where the
// desktop lets cursors blink (and the user does not prefer reduced motion), and stops after the desktop's
// time-out without input, starting again with the next key or when the terminal takes focus. A cursor that
// blinks for ever keeps the page drawing, and so a share of a core, while nothing happens.
import type { DesktopCursor } from "../../../api/shell";

// What of the emulator this needs: its blink option, its input and the element that takes its keys.
export interface RestingTerminal {
  options: { cursorBlink?: boolean };
  onData(listener: () => void): { dispose(): void };
  textarea?: HTMLTextAreaElement;
}

// Longer than a timer can wait (about 24.8 days): the desktop's way of saying "blink for ever".
const FOREVER_SECONDS = 2147483;

// Drives `terminal`'s blinking from now on; gives the function that stops doing so.
export function restCursor(terminal: RestingTerminal, desktop: DesktopCursor, reducedMotion: boolean): () => void {
  if (!desktop.blink || reducedMotion) {
    terminal.options.cursorBlink = false;
    return () => {};
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  const rest = () => {
    timer = undefined;
    terminal.options.cursorBlink = false;
  };
  const wake = () => {
    if (!terminal.options.cursorBlink) terminal.options.cursorBlink = true;
    if (timer !== undefined) clearTimeout(timer);
    timer = desktop.timeout < FOREVER_SECONDS ? setTimeout(rest, Math.max(0, desktop.timeout) * 1000) : undefined;
  };
  const input = terminal.textarea;
  const data = terminal.onData(wake);
  input?.addEventListener("focus", wake);
  input?.addEventListener("keydown", wake);
  if (input && input.ownerDocument.activeElement === input) wake();
  else terminal.options.cursorBlink = false;
  return () => {
    if (timer !== undefined) clearTimeout(timer);
    data.dispose();
    input?.removeEventListener("focus", wake);
    input?.removeEventListener("keydown", wake);
  };
}
