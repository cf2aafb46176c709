// The last checks before a command leaves the page: line endings made uniform, hidden control characters
// refused, and the size limits of the two ways a command can be sent.
import { utf8Length } from "../../shared/text";

export const ENTER_A_COMMAND = "Enter a command to preview.";
export const HIDDEN_CONTROLS = "Remove hidden control characters before sending this command.";
export const OVER_SEND_LIMIT = "Split this command: it exceeds the 8 KiB send limit.";
export const TERMINAL_SHORT_ONLY =
  "Choose Run separately for multiline or long commands so the remote terminal cannot drop part of the text.";
export const SEND_LIMIT_BYTES = 8192;
export const TERMINAL_LIMIT_BYTES = 1024;

// Tab and line feed are the only controls a command may carry.
const HIDDEN_CONTROL = /[\u0000-\u0008\u000B-\u001F\u007F]/;

export type Prepared = { ok: true; text: string } | { ok: false; error: string };

export function prepareCommand(raw: string): Prepared {
  const text = raw.replace(/\r\n?/g, "\n");
  if (text.trim() === "") return { ok: false, error: ENTER_A_COMMAND };
  if (HIDDEN_CONTROL.test(text)) return { ok: false, error: HIDDEN_CONTROLS };
  if (utf8Length(text) > SEND_LIMIT_BYTES) return { ok: false, error: OVER_SEND_LIMIT };
  return { ok: true, text };
}

// A terminal takes typed input: a long or multi-line text can be cut short by the remote line editor, so only
// one short line is typed. With `pressEnter` a carriage return follows it, as the Enter key would send.
export function prepareTerminalCommand(raw: string, pressEnter: boolean): Prepared {
  const prepared = prepareCommand(raw);
  if (!prepared.ok) return prepared;
  const text = pressEnter ? `${prepared.text}\r` : prepared.text;
  if (utf8Length(text) > SEND_LIMIT_BYTES) return { ok: false, error: OVER_SEND_LIMIT };
  if (text.includes("\n") || utf8Length(text) > TERMINAL_LIMIT_BYTES) return { ok: false, error: TERMINAL_SHORT_ONLY };
  return { ok: true, text };
}
