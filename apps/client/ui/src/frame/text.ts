// Text rules shared by the screens.

const encoder = new TextEncoder();

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

// The longest prefix of `text` of at most `maxBytes` bytes of UTF-8 that ends on a character boundary.
// Labels and notes cut for the vault go through this: its limits are bytes, and a cut by UTF-16 units
// could split a surrogate pair.
export function cutUtf8(text: string, maxBytes: number): string {
  if (maxBytes <= 0) return "";
  let bytes = 0;
  let end = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    const size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + size > maxBytes) break;
    bytes += size;
    end += ch.length;
  }
  return text.slice(0, end);
}

// Format characters (bidirectional controls, zero-width characters and the rest of general category Cf)
// change how text reads without showing themselves. A review shows each one as its code point, so what the
// user reads is what was sent; the text itself is kept as it is.
export type ReviewPiece = { kind: "text"; text: string } | { kind: "format"; codePoint: string };

const FORMAT = /\p{Cf}/gu;

export function reviewPieces(text: string): ReviewPiece[] {
  const pieces: ReviewPiece[] = [];
  let start = 0;
  for (const match of text.matchAll(FORMAT)) {
    if (match.index > start) pieces.push({ kind: "text", text: text.slice(start, match.index) });
    const code = match[0].codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0");
    pieces.push({ kind: "format", codePoint: `U+${code}` });
    start = match.index + match[0].length;
  }
  if (start < text.length) pieces.push({ kind: "text", text: text.slice(start) });
  return pieces;
}

// A sentence of the core as the first part of one of the page's own: without its closing full stop, so
// that the page's full stop is the only one.
export function openSentence(sentence: string): string {
  return sentence.replace(/[.\s]+$/u, "");
}
