import { describe, expect, it } from "vitest";
import type { Host, Snippet } from "../../src/api/records";
import { cutUtf8 } from "../../src/shared/text";
import {
  changeKind,
  cleanTags,
  ITEM_LIMITS,
  itemProblem,
  itemSummary,
  newItem,
  searchLibrary,
  stepPreviewItem,
  tagsAsTyped,
  type LibraryFilter,
} from "../../src/screens/library/library";
import {
  ENTER_A_COMMAND,
  HIDDEN_CONTROLS,
  OVER_SEND_LIMIT,
  prepareCommand,
  prepareTerminalCommand,
  TERMINAL_SHORT_ONLY,
} from "../../src/screens/library/prepare";
import {
  fillVariables,
  findVariables,
  offeredNames,
  SIMPLE_COMMAND_ONLY,
  WHOLE_ARGUMENT_ONLY,
} from "../../src/screens/library/variables";

describe("findVariables", () => {
  it.each([
    ["show-logs {{container}}", [["container", false]]],
    ["echo '{{x}}'", [["x", true]]],
    ['echo "{{x}}" {{y}}', [["x", true], ["y", false]]],
    ["echo `{{x}}`", [["x", true]]],
    // A backslash escapes the next character, so an escaped quote opens nothing.
    ["echo \\' {{x}}", [["x", false]]],
    ['echo "a\\"b {{x}}"', [["x", true]]],
    // Inside single quotes a backslash is literal: the quote after it closes.
    ["echo 'a\\' {{x}}", [["x", false]]],
    // An escaped brace is not the start of a variable.
    ["echo \\{{x}}", []],
    // A quote of one kind does not close another.
    ["echo \"it's\" {{x}}", [["x", false]]],
    ["echo {{1x}} {{a-b}} {{ x }} {{x_1}}", [["x_1", false]]],
    ["a{{b}}c", [["b", false]]],
  ])("%s", (text, expected) => {
    expect(findVariables(text).map((o) => [o.name, o.quoted])).toEqual(expected);
  });

  it("records where each occurrence stands", () => {
    expect(findVariables("cp {{from}} {{to}}")).toEqual([
      { start: 3, end: 11, name: "from", quoted: false },
      { start: 12, end: 18, name: "to", quoted: false },
    ]);
  });

  it("offers the distinct unquoted names in order of first appearance", () => {
    expect(offeredNames("cp {{b}} '{{q}}' {{a}} {{b}}")).toEqual(["b", "a"]);
  });
});

describe("fillVariables", () => {
  it.each([
    ["show-logs {{container}}", { container: "my app" }, "show-logs 'my app'"],
    ["printf %s {{name}}", { name: "a b'c" }, `printf %s 'a b'"'"'c'`],
    ["echo {{v}}", { v: 'say "hi" \\n $HOME `id`' }, `echo 'say "hi" \\n $HOME \`id\`'`],
    ["echo {{v}}", { v: "''" }, `echo ''"'"''"'"''`],
    // Quoted braces stay literal and are not filled.
    ["echo '{{x}}'", {}, "echo '{{x}}'"],
    ["A={{a}} run {{b}};echo | {{c}}&(x {{d}})", { a: "1", b: "2", c: "3", d: "4" }, "A='1' run '2';echo | '3'&(x '4')"],
    ["no variables # comment $(x)", {}, "no variables # comment $(x)"],
    ["cp {{f}} {{f}} /tmp", { f: "x" }, "cp 'x' 'x' /tmp"],
  ])("%s", (text, values, expected) => {
    expect(fillVariables(text, values)).toEqual({ ok: true, text: expected });
  });

  it.each([
    ["cat {{f}}.txt", { f: "a" }, WHOLE_ARGUMENT_ONLY],
    ["cat x{{f}}", { f: "a" }, WHOLE_ARGUMENT_ONLY],
    ["echo|{{f}}", { f: "a" }, WHOLE_ARGUMENT_ONLY],
    ["echo {{x}} '{{x}}'", { x: "a" }, WHOLE_ARGUMENT_ONLY],
    ["echo {{x}} # note", {}, SIMPLE_COMMAND_ONLY],
    ["cat <<EOF {{x}}", {}, SIMPLE_COMMAND_ONLY],
    ["echo $(date) {{x}}", {}, SIMPLE_COMMAND_ONLY],
    ["echo ${HOME} {{x}}", {}, SIMPLE_COMMAND_ONLY],
    ["echo `date` {{x}}", {}, SIMPLE_COMMAND_ONLY],
    ["echo $((1+2)) {{x}}", {}, SIMPLE_COMMAND_ONLY],
    ["diff <(ls) {{x}}", {}, SIMPLE_COMMAND_ONLY],
    ["tee >(cat) {{x}}", {}, SIMPLE_COMMAND_ONLY],
    ["echo {{x}}", {}, "Enter a valid value for x."],
    ["echo {{x}}", { x: "" }, "Enter a valid value for x."],
    ["echo {{x}}", { x: "a\0b" }, "Enter a valid value for x."],
    ["echo {{x}}", { x: "a".repeat(8193) }, "Enter a valid value for x."],
  ])("%s is refused", (text, values, error) => {
    expect(fillVariables(text, values as Record<string, string>)).toEqual({ ok: false, error });
  });

  it("takes a value of 8192 characters, counted as characters rather than UTF-16 units", () => {
    const value = "😀".repeat(8192);
    expect(fillVariables("echo {{x}}", { x: value })).toEqual({ ok: true, text: `echo '${value}'` });
  });
});

describe("prepareCommand", () => {
  const ascii = (n: number) => "x".repeat(n);
  it.each([
    ["df -h", "df -h"],
    ["a\r\nb\rc\nd", "a\nb\nc\nd"],
    ["tab\tseparated", "tab\tseparated"],
    [ascii(8192), ascii(8192)],
    ["é".repeat(4096), "é".repeat(4096)],
  ])("%#: passes for a separate run", (raw, text) => {
    expect(prepareCommand(raw)).toEqual({ ok: true, text });
  });

  it.each([
    ["", ENTER_A_COMMAND],
    [" \r\n\t", ENTER_A_COMMAND],
    ["echo \u0007", HIDDEN_CONTROLS],
    ["echo \u001b[2J", HIDDEN_CONTROLS],
    ["echo \u007f", HIDDEN_CONTROLS],
    ["echo \u000b", HIDDEN_CONTROLS],
    [ascii(8193), OVER_SEND_LIMIT],
    ["é".repeat(4096) + "x", OVER_SEND_LIMIT],
  ])("%#: refuses", (raw, error) => {
    expect(prepareCommand(raw)).toEqual({ ok: false, error });
  });

  it.each([
    ["uptime", false, "uptime"],
    ["uptime", true, "uptime\r"],
    ["uptime\r\n", true, null],
    ["echo a\recho b", false, null],
    ["echo a\necho b", false, null],
    [ascii(1024), false, ascii(1024)],
    [ascii(1025), false, null],
    [ascii(1023), true, ascii(1023) + "\r"],
    [ascii(1024), true, null],
    ["€".repeat(341) + "x", false, "€".repeat(341) + "x"],
    ["€".repeat(342), false, null],
  ])("%#: to a terminal", (raw, enter, text) => {
    expect(prepareTerminalCommand(raw, enter)).toEqual(text === null ? { ok: false, error: TERMINAL_SHORT_ONLY } : { ok: true, text });
  });

  it("refuses a 9000-byte command in the terminal with the send limit first", () => {
    expect(prepareTerminalCommand(ascii(9000), false)).toEqual({ ok: false, error: OVER_SEND_LIMIT });
  });
});

const item = (over: Partial<Snippet>): Snippet => ({ ...newItem("command"), id: over.label ?? "", ...over });

describe("searchLibrary", () => {
  const items = [
    item({ label: "zeta", command: "df -h", tags: ["Disk"], hostId: "h1" }),
    item({ label: "Alpha", kind: "note", notes: "Nginx config lives in /etc", project: "Web" }),
    item({ label: "beta", kind: "runbook", steps: [{ label: "Restart", command: "systemctl restart app", expected: "active (running)" }] }),
    item({ label: "gamma", command: "uptime", favorite: true, environment: "Staging" }),
    { ...item({ label: "legacy", command: "ls" }), kind: undefined } as unknown as Snippet,
  ];
  const all: LibraryFilter = { query: "", kind: "all", hostId: "", favouritesOnly: false };
  const labels = (filter: Partial<LibraryFilter>) => searchLibrary(items, { ...all, ...filter }).map((i) => i.label);

  it.each<[Partial<LibraryFilter>, string[]]>([
    [{}, ["gamma", "Alpha", "beta", "legacy", "zeta"]],
    [{ query: "  DISK  " }, ["zeta"]],
    [{ query: "nginx /etc" }, ["Alpha"]],
    [{ query: "nginx missing" }, []],
    [{ query: "web" }, ["Alpha"]],
    [{ query: "staging" }, ["gamma"]],
    [{ query: "running restart" }, ["beta"]],
    [{ kind: "note" }, ["Alpha"]],
    [{ kind: "command" }, ["gamma", "legacy", "zeta"]],
    [{ kind: "runbook", query: "systemctl" }, ["beta"]],
    [{ hostId: "h1" }, ["zeta"]],
    [{ favouritesOnly: true }, ["gamma"]],
  ])("%j", (filter, expected) => {
    expect(labels(filter)).toEqual(expected);
  });
});

describe("tags", () => {
  it.each([
    ["", [], []],
    ["a", ["a"], ["a"]],
    ["a, b,", ["a", " b", ""], ["a", "b"]],
    [" x ,x,, y", [" x ", "x", "", " y"], ["x", "y"]],
  ])("%j", (text, typed, cleaned) => {
    expect(tagsAsTyped(text)).toEqual(typed);
    expect(cleanTags(tagsAsTyped(text))).toEqual(cleaned);
  });
});

describe("items", () => {
  const hosts = [{ id: "h1", label: "Web" } as Host];

  it("starts each kind empty, a runbook with one empty step", () => {
    expect(newItem("runbook").steps).toEqual([{ label: "", command: "", expected: "" }]);
    expect(newItem("note")).toMatchObject({ id: "", tags: [], hostId: null, favorite: false, steps: [] });
  });

  it("changing the kind keeps what describes the item and drops its content", () => {
    const before = item({ id: "", label: "L", project: "P", environment: "E", tags: ["t"], hostId: "h1", favorite: true, command: "ls", notes: "n" });
    expect(changeKind(before, "runbook")).toEqual({ ...newItem("runbook"), label: "L", project: "P", environment: "E", tags: ["t"], hostId: "h1" });
  });

  it.each([
    [item({ label: "L" }), "Command"],
    [item({ label: "L", project: "P", environment: "E", hostId: "h1", tags: ["a", "b"] }), "Command · P / E · Web · a, b"],
    [item({ label: "L", kind: "note", hostId: "gone" }), "Note · Host unavailable"],
  ])("summary %#", (it_, line) => {
    expect(itemSummary(it_, hosts)).toBe(line);
  });

  it("a step preview is a command named after the runbook and the step", () => {
    const runbook = item({ label: "Deploy", kind: "runbook", hostId: "h1", steps: [{ label: "a", command: "x" }, { label: "Check", command: "curl -f localhost", expected: "200" }] as Snippet["steps"] });
    expect(stepPreviewItem(runbook, 1)).toMatchObject({ kind: "command", label: "Deploy · Check", command: "curl -f localhost", hostId: "h1" });
  });

  it.each([
    [item({ label: " " }), "Enter a name."],
    [item({ label: "L", command: " " }), "Enter a command."],
    [item({ label: "L", kind: "note" }), "Enter a note."],
    [item({ label: "L", kind: "runbook", steps: [] }), "A runbook has 1 to 32 steps."],
    [item({ label: "L", kind: "runbook", steps: Array(33).fill({ label: "s", command: "c", expected: "" }) }), "A runbook has 1 to 32 steps."],
    [item({ label: "L", kind: "runbook", steps: [{ label: "s", command: "c", expected: "" }, { label: "s", command: "", expected: "" }] }), "Enter a name and a command for step 2."],
    [item({ label: "L", command: "ls" }), ""],
  ])("editor problem %#", (it_, problem) => {
    expect(itemProblem(it_)).toBe(problem);
  });

  it.each([
    ["name", "é".repeat(64) + "x", ITEM_LIMITS.label, "é".repeat(64)],
    ["environment", "a" + "€".repeat(21) + "b", ITEM_LIMITS.environment, "a" + "€".repeat(21)],
    ["step command", "x".repeat(8191) + "😀", ITEM_LIMITS.stepCommand, "x".repeat(8191)],
  ])("the %s field cuts at a character boundary within its byte limit", (_field, typed, limit, kept) => {
    expect(cutUtf8(typed, limit)).toBe(kept);
    expect(new TextEncoder().encode(kept).length).toBeLessThanOrEqual(limit);
  });
});
