// Clipboard text goes through the desktop shell, which owns the system clipboard; the page's own clipboard
// access is switched off there. A plain browser (the interface's screen tests) falls back to its own.

import { shell } from "../api/shell";

interface ShellClipboard {
  readClipboardText?: (selection?: "clipboard" | "primary") => Promise<unknown>;
  writeClipboardText?: (text: string) => Promise<unknown>;
}

function shellClipboard(): ShellClipboard | undefined {
  return shell() as ShellClipboard | undefined;
}

function sentence(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

export async function readClipboardText(): Promise<string> {
  const api = shellClipboard();
  try {
    if (api?.readClipboardText) {
      const text = await api.readClipboardText();
      return typeof text === "string" ? text : "";
    }
    return await navigator.clipboard.readText();
  } catch (reason) {
    throw sentence(reason);
  }
}

// Whether the primary selection (what was last selected anywhere on the desktop) can be read: only through
// the shell; a browser offers no way to it.
export function canReadPrimarySelection(): boolean {
  return shellClipboard()?.readClipboardText !== undefined;
}

export async function readPrimarySelectionText(): Promise<string> {
  const api = shellClipboard();
  if (!api?.readClipboardText) return "";
  try {
    const text = await api.readClipboardText("primary");
    return typeof text === "string" ? text : "";
  } catch (reason) {
    throw sentence(reason);
  }
}

export async function writeClipboardText(text: string): Promise<void> {
  const api = shellClipboard();
  try {
    if (api?.writeClipboardText) await api.writeClipboardText(text);
    else await navigator.clipboard.writeText(text);
  } catch (reason) {
    throw sentence(reason);
  }
}
