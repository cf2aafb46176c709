// The screen tests' fake core (tests/screens/fake-shell.js) is held to the page's command list, printed from
// the core's command table, by the type check of tests/screens/tsconfig.json. Here that check runs on the
// fake as it stands, which must pass, and on copies of it with one fault each, which it must refuse.
import path from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const screens = path.resolve(__dirname, "../screens");
const fake = path.join(screens, "fake-shell.js");

function parsedConfig(): ts.ParsedCommandLine {
  const host: ts.ParseConfigFileHost = {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: (diagnostic) => {
      throw new Error(ts.flattenDiagnosticMessageText(diagnostic.messageText, "\n"));
    },
  };
  const parsed = ts.getParsedCommandLineOfConfigFile(path.join(screens, "tsconfig.json"), undefined, host);
  if (!parsed) throw new Error("tests/screens/tsconfig.json could not be read");
  return parsed;
}

// The check's diagnostics ("TS<code>: <message>") with the fake's text in place of the file's. The files
// other than the fake (the DOM's declarations above all) are parsed once for every check.
function checker(): (text: string) => string[] {
  const config = parsedConfig();
  const parsed = new Map<string, ts.SourceFile>();
  return (text) => {
    const host = ts.createCompilerHost(config.options);
    const { getSourceFile } = host;
    host.getSourceFile = (name, language, ...rest) => {
      if (path.resolve(name) === fake) return ts.createSourceFile(name, text, language);
      let file = parsed.get(name);
      if (!file) {
        file = getSourceFile(name, language, ...rest);
        if (file) parsed.set(name, file);
      }
      return file;
    };
    const program = ts.createProgram(config.fileNames, config.options, host);
    return ts
      .getPreEmitDiagnostics(program)
      .map((d) => `TS${d.code}: ${ts.flattenDiagnosticMessageText(d.messageText, "\n")}`);
  };
}

// Each copy changes one line of the fake; the diagnostic names the fault.
const faults: [string, string, string, RegExp][] = [
  [
    "a handler named as no command",
    "    vault_lock: () => {",
    "    vault_forget: () => {",
    /^TS2353: .*'vault_forget' does not exist in type 'Handlers'/m,
  ],
  [
    "an argument key the command does not take",
    "    session_close: ({ id }) => {",
    "    session_close: ({ id, force }) => {",
    /^TS2339: Property 'force' does not exist on type '\{ id: string; \}'/m,
  ],
  [
    "an argument key for a command that takes none",
    "    vault_lock: () => {",
    "    vault_lock: ({ force }) => {",
    /^TS2339: Property 'force' does not exist/m,
  ],
  [
    "an argument read as another type",
    "      if (vault.hosts[index].version !== version) throw",
    '      if (vault.hosts[index].version !== version + "") throw',
    /^TS2367: .*'number' and 'string' have no overlap/m,
  ],
  [
    "a reply of another type",
    "    session_resize: () => null,",
    "    session_resize: () => 0,",
    /^TS2322: [^]*Type 'number' is not assignable/m,
  ],
  [
    "a reply that lacks a field",
    "fixtureMode: false, fixtureKind: null }),",
    "fixtureMode: false }),",
    /^TS2322: [^]*Property 'fixtureKind' is missing/m,
  ],
];

describe("the screen tests' fake core and the page's command list", () => {
  const check = checker();
  const original = ts.sys.readFile(fake) ?? "";

  it("agree", () => {
    expect(check(original)).toEqual([]);
  });

  it.each(faults)("disagree on %s", (_what, line, changed, diagnostic) => {
    expect(original.split(line).length, `the fake holds ${JSON.stringify(line)} once`).toBe(2);
    expect(check(original.replace(line, changed)).join("\n")).toMatch(diagnostic);
  });
});
