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

// Characters that change how text reads without showing themselves: controls (C0 and C1), format
// characters (bidirectional controls, zero-width characters and the rest of general category Cf) and the
// line and paragraph separators. Text from a server, an import, a sync or an agent shows each one as its
// code point, so what the user reads is what was sent; the text itself is kept as it is. Text shown as
// lines keeps its line feeds and tabs.
export type ReviewPiece = { kind: "text"; text: string } | { kind: "format"; codePoint: string; control: boolean };

const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu;

export function reviewPieces(text: string, lines = true): ReviewPiece[] {
  const pieces: ReviewPiece[] = [];
  let start = 0;
  for (const match of text.matchAll(HIDDEN)) {
    const ch = match[0];
    if (lines && (ch === "\n" || ch === "\t")) continue;
    if (match.index > start) pieces.push({ kind: "text", text: text.slice(start, match.index) });
    const code = ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0");
    pieces.push({ kind: "format", codePoint: `U+${code}`, control: /\p{Cc}/u.test(ch) });
    start = match.index + ch.length;
  }
  if (start < text.length) pieces.push({ kind: "text", text: text.slice(start) });
  return pieces;
}

// A sentence of the core as the first part of one of the page's own: without its closing full stop, so
// that the page's full stop is the only one.
export function openSentence(sentence: string): string {
  return sentence.replace(/[.\s]+$/u, "");
}

// The core's SFTP status sentence is the code's text, ": " and the server's message, which servers often
// leave empty or fill with the code's text again ("No such file: No such file"): the page says it once.
const SFTP_STATUS =
  /^(Ok|Eof|No such file|Permission denied|Failure|Bad message|No connection|Connection lost|Operation unsupported): (.*)$/su;

export function statusSaidOnce(sentence: string): string {
  const match = SFTP_STATUS.exec(sentence);
  return match && (match[2] === "" || match[2] === match[1]) ? match[1] : sentence;
}

// A name or label as one line of plain text, for places that take no markup (options, titles, notices):
// every hidden character as <U+XXXX>.
export function markedText(text: string): string {
  return reviewPieces(text, false)
    .map((piece) => (piece.kind === "text" ? piece.text : `<${piece.codePoint}>`))
    .join("");
}

// Right-to-left letters (Hebrew, Arabic and the other right-to-left scripts).
const RIGHT_TO_LEFT = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFE\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;

// `markedText` set into a sentence: once marked, only right-to-left letters could still reorder the words
// beside it, so such a name is isolated with FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE.
export function isolatedText(text: string): string {
  const marked = markedText(text);
  return RIGHT_TO_LEFT.test(marked) ? `\u2068${marked}\u2069` : marked;
}
