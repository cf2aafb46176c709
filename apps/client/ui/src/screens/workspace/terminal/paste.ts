// How a paste is let into the terminal. Line breaks and control characters can run commands the moment they
// arrive, so such text (and anything long enough to hide them) is shown for review first.

export const PASTE_LIMIT_BYTES = 60000;
export const REVIEW_ABOVE_BYTES = 1024;
export const PASTE_TOO_LONG = "Paste is limited to 60 KB. Upload a file for larger content.";
export const HIDDEN_CONTROLS = "Remove hidden control characters before pasting.";

export type PasteDecision = "ignore" | "tooLong" | "review" | "direct";

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

// Every C0 control but the tab, and DEL: a line break counts.
const RUNS_ON_ARRIVAL = /[\u0000-\u0008\u000a-\u001f\u007f]/;
// What stays dangerous once carriage returns are dropped: line feeds and tabs are what the user sees.
const HIDDEN = /[\u0000-\u0008\u000b-\u001f\u007f]/;

export function classifyPaste(text: string, canSend: boolean): PasteDecision {
  if (text === "" || !canSend) return "ignore";
  const length = utf8Length(text);
  if (length > PASTE_LIMIT_BYTES) return "tooLong";
  if (RUNS_ON_ARRIVAL.test(text) || length > REVIEW_ABOVE_BYTES) return "review";
  return "direct";
}

export function hasHiddenControls(text: string): boolean {
  return HIDDEN.test(text.replace(/\r/g, ""));
}

// Characters the editable area cannot show for what they are: format characters (a right-to-left override
// turns the rest of its line around, a zero-width space hides), the line and paragraph separators and the
// C1 controls, besides the hidden C0 controls above.
const UNSHOWN = /[\p{Cf}\p{Zl}\p{Zp}\u0080-\u009f]/u;

// Whether the review also shows the exact text, with each such character as its code point.
export function showsExactText(text: string): boolean {
  return UNSHOWN.test(text) || hasHiddenControls(text);
}

export function canPasteReviewed(text: string, canSend: boolean): boolean {
  return canSend && !hasHiddenControls(text) && utf8Length(text) <= PASTE_LIMIT_BYTES;
}
