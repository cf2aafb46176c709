import { describe, expect, it } from "vitest";
import {
  detectLineEnding,
  documentTabNames,
  EDIT_BINARY,
  EDIT_TOO_LARGE,
  joinLines,
  refuseEdit,
  refuseText,
  splitLines,
  utf8Size,
} from "../../../src/screens/editor/text";

describe("detectLineEnding", () => {
  it.each([
    ["one\r\ntwo\r\n", "\r\n"],
    ["one\r\ntwo\nthree", "\n"], // mixed: a lone LF means LF
    ["one\r\ntwo\rthree", "\n"], // a lone CR beside CRLF is not CRLF either
    ["one\rtwo\r", "\r"],
    ["one\ntwo", "\n"],
    ["no breaks", "\n"],
    ["", "\n"],
  ])("%j uses %j", (text, ending) => {
    expect(detectLineEnding(text)).toBe(ending);
  });

  it.each(["line 1\r\nline 2\r\n\r\nlast", "a\rb\rc", "x\ny\n"])("splits and joins %j back unchanged", (text) => {
    const ending = detectLineEnding(text);
    const lines = splitLines(text, ending);
    expect(lines.some((line) => line.includes(ending))).toBe(false);
    expect(joinLines(lines, ending)).toBe(text);
  });

  it("keeps CRLF on lines added to a CRLF text", () => {
    const text = "[core]\r\n\tbare = false\r\n";
    const lines = splitLines(text);
    lines.splice(2, 0, "\tfilemode = true");
    expect(joinLines(lines, detectLineEnding(text))).toBe("[core]\r\n\tbare = false\r\n\tfilemode = true\r\n");
  });
});

describe("edit limits", () => {
  const MiB = 1048576;
  it.each([
    ["plain text", "hello\tworld\r\n", null],
    ["a form feed", "page\fbreak", EDIT_BINARY],
    ["NUL", "a\u0000b", EDIT_BINARY],
    ["vertical tab", "\u000b", EDIT_BINARY],
    ["escape", "\u001b[31m", EDIT_BINARY],
    ["DEL", "\u007f", EDIT_BINARY],
    ["a C1 control", "\u0085", EDIT_BINARY],
    ["U+00A0 (not a control)", "\u00a0", null],
    ["exactly 1 MiB of ASCII", "a".repeat(MiB), null],
    ["one unit over 1 MiB", "a".repeat(MiB + 1), EDIT_TOO_LARGE],
    ["262144 three-byte characters (768 KiB)", "€".repeat(262144), null],
    ["349526 three-byte characters (over 1 MiB of UTF-8)", "€".repeat(349526), EDIT_TOO_LARGE],
    ["349525 three-byte characters plus one byte (exactly 1 MiB)", "€".repeat(349525) + "a", null],
  ])("%s", (_name, text, refusal) => {
    expect(refuseText(text)).toBe(refusal);
  });

  it("checks the units before the characters and the characters before the bytes", () => {
    expect(refuseEdit(MiB + 1, "\f", () => "")).toBe(EDIT_TOO_LARGE);
    expect(refuseEdit(300000, "\f", () => "€".repeat(400000))).toBe(EDIT_BINARY);
  });

  it("only inserted characters count: a file that already holds a form feed stays editable", () => {
    expect(refuseEdit(20, "x", () => "page\fbreak plus x")).toBeNull();
  });

  it.each([
    ["ascii", 1],
    ["é", 2],
    ["€", 3],
    ["😀", 4],
    ["\ud800", 3], // a lone surrogate counts as its replacement
  ])("utf8Size(%j) = %i", (text, size) => {
    expect(utf8Size(text)).toBe(size === 1 ? text.length : size);
  });
});

describe("documentTabNames", () => {
  const doc = (key: string, path: string, hostLabel: string, address = `${hostLabel}.lan`) => ({ key, path, hostLabel, address, port: 22, username: "ops" });
  it("keeps a unique base name, and tells same-named files apart by host, then by folder, then by location", () => {
    const names = documentTabNames([
      doc("a", "/etc/nginx/nginx.conf", "alpha"),
      doc("b", "/etc/nginx/nginx.conf", "beta"),
      doc("c", "/home/ops/notes.txt", "alpha"),
      doc("d", "/srv/app/.env", "alpha"),
      doc("e", "/srv/web/.env", "alpha"),
      doc("f", "/srv/x/run.sh", "gamma", "10.0.0.1"),
      doc("g", "/srv/x/run.sh", "gamma", "10.0.0.2"),
    ]);
    expect(Object.fromEntries(names)).toEqual({
      a: "nginx.conf · alpha",
      b: "nginx.conf · beta",
      c: "notes.txt",
      d: ".env · alpha · /srv/app",
      e: ".env · alpha · /srv/web",
      f: "run.sh · ops@10.0.0.1:22/srv/x/run.sh",
      g: "run.sh · ops@10.0.0.2:22/srv/x/run.sh",
    });
  });
});
