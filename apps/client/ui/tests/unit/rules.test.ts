import { afterEach, describe, expect, it, vi } from "vitest";
import { BROWSER_SENTENCE, callCommand } from "../../src/api/shell";
import type { Host } from "../../src/api/records";
import { parseAppearance, readAppearance, resolvedTheme } from "../../src/shared/appearance";
import { filterHosts, hostTarget } from "../../src/shared/hosts";
import { isShortcut, shortcutLabel } from "../../src/shared/shortcuts";
import hostile from "../hostile-names.json";
import { cutUtf8, isolatedText, markedText, reviewPieces, statusSaidOnce, utf8Length } from "../../src/shared/text";

const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15";
const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15";

describe("command wrapper", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("without the shell sends nothing and fails with the browser sentence", async () => {
    vi.stubGlobal("window", {});
    await expect(callCommand("startup_status")).rejects.toThrow(BROWSER_SENTENCE);
  });

  it("passes the name and one argument object, and a rejection's text through unchanged", async () => {
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === "vault_unlock") throw "Wrong passphrase: try again";
      return { ok: cmd };
    });
    vi.stubGlobal("window", { __tolvane: { invoke, listen: () => () => {} } });
    await expect(callCommand("vault_snapshot")).resolves.toEqual({ ok: "vault_snapshot" });
    expect(invoke).toHaveBeenLastCalledWith("vault_snapshot", {});
    await expect(callCommand("vault_unlock", { secret: "x", recovery: false })).rejects.toThrow(
      /^Wrong passphrase: try again$/,
    );
    expect(invoke).toHaveBeenLastCalledWith("vault_unlock", { secret: "x", recovery: false });
  });
});

describe("appearance", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["Dark", "light"],
    ["", "light"],
    // Nothing chosen: the desktop's colour scheme.
    [null, "system"],
  ])("stored %j reads as %s", (stored, expected) => {
    expect(parseAppearance(stored)).toBe(expected);
  });

  it("an unreadable storage reads as light", () => {
    const storage = {
      getItem: () => {
        throw new Error("denied");
      },
    };
    expect(readAppearance(storage)).toBe("light");
  });

  it("system follows the colour scheme", () => {
    expect(resolvedTheme("system", true)).toBe("dark");
    expect(resolvedTheme("system", false)).toBe("light");
    expect(resolvedTheme("light", true)).toBe("light");
  });
});

describe("the core's SFTP status sentences in the page's", () => {
  it.each([
    ["No such file: No such file", "No such file"],
    ["Permission denied: Permission denied", "Permission denied"],
    ["Permission denied: ", "Permission denied"],
    ["Failure: Failure", "Failure"],
    ["No such file: /srv/www is gone", "No such file: /srv/www is gone"],
    ["Failure: failure", "Failure: failure"],
    ["Timeout", "Timeout"],
    ["Remote path is not a directory", "Remote path is not a directory"],
  ])("%j reads %j", (core, shown) => expect(statusSaidOnce(core)).toBe(shown));
});

describe("labels cut for the vault", () => {
  it.each([
    ["ascii", "a".repeat(200), 128, "a".repeat(128)],
    ["two-byte at the edge", "a".repeat(127) + "é", 128, "a".repeat(127)],
    ["three-byte", "Result · " + "x".repeat(200), 128, "Result · " + "x".repeat(118)],
    ["surrogate pair never split", "a".repeat(126) + "😀z", 128, "a".repeat(126)],
    ["fits", "ok", 128, "ok"],
    ["zero", "abc", 0, ""],
  ])("%s", (_, text, max, expected) => {
    const cut = cutUtf8(text, max);
    expect(cut).toBe(expected);
    expect(utf8Length(cut)).toBeLessThanOrEqual(max);
  });
});

describe("reviewed text shows its invisible characters", () => {
  // Each piece as it is shown: plain text as is, a format character as <U+XXXX>.
  const shown = (text: string) =>
    reviewPieces(text)
      .map((piece) => (piece.kind === "text" ? piece.text : `<${piece.codePoint}>`))
      .join("");
  it.each([
    ["right-to-left override", "echo \u202Egnp.exe", "echo <U+202E>gnp.exe"],
    ["isolates", "ls \u2066-la\u2069", "ls <U+2066>-la<U+2069>"],
    ["marks", "a\u200E\u200F\u061Cb", "a<U+200E><U+200F><U+061C>b"],
    ["zero width", "rm\u200B -rf\uFEFF", "rm<U+200B> -rf<U+FEFF>"],
    ["the joiners of an emoji", "👨\u200D👩\u200D👧", "👨<U+200D>👩<U+200D>👧"],
    ["a tag beyond the basic plane", "flag\u{E0067}", "flag<U+E0067>"],
    ["letters, accents, selectors and tabs stay", "שלום e\u0301 ❤\uFE0F\tok\n", "שלום e\u0301 ❤\uFE0F\tok\n"],
    ["empty", "", ""],
  ])("%s", (_, text, expected) => {
    expect(shown(text)).toBe(expected);
  });
});

// Names and labels from a server, an import or a sync, as one line: every control, format character and
// separator marked, nothing else changed; isolated in a sentence only when right-to-left letters remain.
describe("names from outside show their hidden characters", () => {
  it.each(hostile.cases.map((c) => [c.case, c.text, c.shown]))("%s", (_, text, expected) => {
    expect(markedText(text)).toBe(expected);
    expect(markedText(expected)).toBe(expected);
  });
  it("isolates right-to-left names in a sentence and leaves the others as they are", () => {
    expect(isolatedText("report.txt")).toBe("report.txt");
    expect(isolatedText("a\u202Eb")).toBe("a<U+202E>b");
    expect(isolatedText("שלום")).toBe("\u2068שלום\u2069");
    expect(isolatedText("\u2068")).toBe("<U+2068>");
  });
  it("keeps line feeds and tabs of text shown as lines, and marks a carriage return", () => {
    expect(reviewPieces("a\tb\r\nc", true).map((p) => (p.kind === "text" ? p.text : p.codePoint))).toEqual(["a\tb", "U+000D", "\nc"]);
    expect(reviewPieces("\u001B", true)).toEqual([{ kind: "format", codePoint: "U+001B", control: true }]);
    expect(reviewPieces("\u200B", true)).toEqual([{ kind: "format", codePoint: "U+200B", control: false }]);
  });
});

describe("shortcuts", () => {
  const key = (k: string, mods: Partial<Record<"metaKey" | "ctrlKey" | "shiftKey" | "altKey", boolean>>) => ({
    key: k,
    metaKey: false,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });
  it("is Control plus Shift on Linux and Command on Apple platforms; never with Alt", () => {
    expect(isShortcut(key("L", { ctrlKey: true, shiftKey: true }), "l", LINUX)).toBe(true);
    expect(isShortcut(key("l", { ctrlKey: true }), "l", LINUX)).toBe(false);
    expect(isShortcut(key("l", { ctrlKey: true, shiftKey: true, altKey: true }), "l", LINUX)).toBe(false);
    expect(isShortcut(key("l", { metaKey: true }), "l", MAC)).toBe(true);
    expect(isShortcut(key("l", { ctrlKey: true, shiftKey: true }), "l", MAC)).toBe(false);
    expect(shortcutLabel("k", LINUX)).toBe("Ctrl ⇧ K");
    expect(shortcutLabel("k", MAC)).toBe("⌘ K");
  });
});

describe("sidebar host list", () => {
  const host = (over: Partial<Host>): Host => ({
    id: "1",
    version: 1,
    label: "Web",
    address: "web.example.net",
    port: null,
    username: "deploy",
    identityId: null,
    groupId: null,
    tags: [],
    notes: "",
    ...over,
  });
  const hosts = [
    host({ id: "a", label: "Build box", address: "10.0.0.5", tags: ["CI"], groupId: "g1" }),
    host({ id: "b", label: "Mail", address: "mail.example.net", username: "root", port: 2222 }),
    host({ id: "c", label: "Db", address: "db.internal", groupId: "g1", port: 22 }),
  ];
  it.each([
    [null, "", ["a", "b", "c"]],
    [null, "ci", ["a"]],
    [null, "ROOT", ["b"]],
    [null, "box 10.0", ["a"]],
    ["g1", "", ["a", "c"]],
    ["g1", "mail", []],
  ])("group %s, search %j", (group, search, ids) => {
    expect(filterHosts(hosts, group, search).map((h) => h.id)).toEqual(ids);
  });
  it("shows the port only when set and not 22", () => {
    expect(hosts.map(hostTarget)).toEqual(["deploy@10.0.0.5", "root@mail.example.net:2222", "deploy@db.internal"]);
  });
});
