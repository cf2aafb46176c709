import { describe, expect, it } from "vitest";
import { detectIndentUnit } from "../../../src/screens/editor/indentation";

describe("a file's indent unit", () => {
  it.each([
    ["a Makefile", "all: build\n\tgo build ./...\n\ttouch done\n\nclean:\n\trm -f done\n", "\t"],
    ["Go with aligned continuation lines", "func f() {\n\tx := g(a,\n\t      b)\n\treturn x\n}\n", "\t"],
    ["four spaces", "def f():\n    if x:\n        return 1\n    return 2\n", "    "],
    ["two spaces, one odd continuation", "a:\n  b:\n    c: 1\n    d: [1,\n         2]\n  e: 2\n", "  "],
    ["spaces with CRLF endings", "[x]\r\n   a = 1\r\n   b = 2\r\n", "   "],
    ["mostly tabs, a stray space line", "x\n\ta\n\tb\n c\n", "\t"],
    ["no indented line", "one\ntwo\n", null],
    ["an empty file", "", null],
    ["only whitespace lines", "\t\n   \n", null],
  ])("%s", (_name, text, unit) => {
    expect(detectIndentUnit(text)).toBe(unit);
  });
});
