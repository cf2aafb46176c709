// Text rules of the editor: line endings and the edit limits the core also enforces on saves and drafts.
import { userAddressPort } from "../../shared/endpoint";

export const MAX_TEXT_BYTES = 1048576;
// Below this many UTF-16 code units no text can exceed the byte limit, so the UTF-8 count is skipped.
const SAFE_UNITS = MAX_TEXT_BYTES / 4;

export const EDIT_TOO_LARGE = "This edit exceeds the 1 MiB UTF-8 limit. Delete some text or paste a smaller amount.";
export const EDIT_BINARY = "This edit contains binary control characters. Paste plain UTF-8 text instead.";

export type LineEnding = "\r\n" | "\r" | "\n";

// CRLF only when every line break is a CRLF pair; a lone CR only when there is no LF at all.
export function detectLineEnding(text: string): LineEnding {
  const pairs = text.split("\r\n").length - 1;
  if (pairs > 0) {
    const rest = text.replaceAll("\r\n", "");
    if (!rest.includes("\r") && !rest.includes("\n")) return "\r\n";
  }
  if (!text.includes("\n") && text.includes("\r")) return "\r";
  return "\n";
}

export function splitLines(text: string, ending: LineEnding = detectLineEnding(text)): string[] {
  return text.split(ending);
}

export function joinLines(lines: readonly string[], ending: LineEnding): string {
  return lines.join(ending);
}

// UTF-8 size without building the encoded copy (texts here reach 1 MiB on every keystroke).
export function utf8Size(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next < 0xe000) {
        bytes += 4;
        i++;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

// C0 controls other than tab, line feed and carriage return, DEL and the C1 controls.
const BINARY = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;

export function hasBinaryControl(text: string): boolean {
  return BINARY.test(text);
}

// The refusal for an edit whose result is `resultUnits` UTF-16 units long and which inserts `inserted`;
// `resultText` yields the whole result, asked for only when the byte count matters. Null: allowed.
export function refuseEdit(resultUnits: number, inserted: string, resultText: () => string): string | null {
  if (resultUnits > MAX_TEXT_BYTES) return EDIT_TOO_LARGE;
  if (hasBinaryControl(inserted)) return EDIT_BINARY;
  if (resultUnits > SAFE_UNITS && utf8Size(resultText()) > MAX_TEXT_BYTES) return EDIT_TOO_LARGE;
  return null;
}

// The same rules for a whole text set from outside the editor.
export function refuseText(text: string): string | null {
  return refuseEdit(text.length, text, () => text);
}

export function baseName(path: string): string {
  const trimmed = path.endsWith("/") && path.length > 1 ? path.slice(0, -1) : path;
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

interface Named {
  key: string;
  path: string;
  hostLabel: string;
  address: string;
  port: number;
  username: string;
}

// The names the editor's tabs show, by document key: the file's base name where it is the only open file
// of that name; otherwise the host after it, then the folder too where that is still not enough (two files
// of one name on one host), and at last the whole location.
export function documentTabNames(documents: Named[]): Map<string, string> {
  const dirName = (path: string) => path.slice(0, Math.max(1, path.lastIndexOf("/")));
  const levels = [
    (doc: Named) => baseName(doc.path),
    (doc: Named) => `${baseName(doc.path)} · ${doc.hostLabel}`,
    (doc: Named) => `${baseName(doc.path)} · ${doc.hostLabel} · ${dirName(doc.path)}`,
    (doc: Named) => `${baseName(doc.path)} · ${userAddressPort(doc.username, doc.address, doc.port)}${doc.path}`,
  ];
  const names = new Map<string, string>();
  const place = (group: Named[], level: number) => {
    const byName = new Map<string, Named[]>();
    for (const doc of group) byName.set(levels[level](doc), [...(byName.get(levels[level](doc)) ?? []), doc]);
    for (const [name, same] of byName) {
      if (same.length === 1 || level === levels.length - 1) same.forEach((doc) => names.set(doc.key, name));
      else place(same, level + 1);
    }
  };
  place(documents, 0);
  return names;
}
