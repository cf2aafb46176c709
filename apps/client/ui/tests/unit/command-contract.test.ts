// The page's calls agree with the core's command table through the TypeScript check: api/commands.ts is
// printed from the table (tools/page-contract; a ctest keeps the committed file equal to what the table
// prints) and callCommand takes its argument keys and reply type from it. Here a few calls are compiled
// beside the real sources: each kind of disagreement must be refused, and agreeing calls must not be.
import path from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const ui = path.resolve(__dirname, "../..");

function compilerOptions(): ts.CompilerOptions {
  const file = path.join(ui, "tsconfig.json");
  const config = ts.readConfigFile(file, ts.sys.readFile);
  // The probes hold values only to show their types.
  return { ...ts.parseJsonConfigFileContent(config.config, ts.sys, ui).options, noUnusedLocals: false };
}

// The diagnostics of each body, compiled as a function in a file of src/ that imports callCommand.
function diagnostics(bodies: string[]): string[][] {
  const sources = new Map(
    bodies.map((body, index) => [
      path.join(ui, `src/contract-probe-${index}.ts`),
      `import { callCommand } from "./api/shell";\nexport async function probe() {\n${body}\n}\n`,
    ]),
  );
  const options = compilerOptions();
  const host = ts.createCompilerHost(options);
  const { getSourceFile, fileExists, readFile } = host;
  host.getSourceFile = (name, language, ...rest) => {
    const text = sources.get(path.resolve(name));
    return text === undefined ? getSourceFile(name, language, ...rest) : ts.createSourceFile(name, text, language);
  };
  host.fileExists = (name) => sources.has(path.resolve(name)) || fileExists(name);
  host.readFile = (name) => sources.get(path.resolve(name)) ?? readFile(name);
  const program = ts.createProgram([...sources.keys()], options, host);
  return [...sources.keys()].map((name) =>
    ts
      .getPreEmitDiagnostics(program, program.getSourceFile(name))
      .map((d) => ts.flattenDiagnosticMessageText(d.messageText, "\n")),
  );
}

const agreeing = [
  `const snapshot = await callCommand("vault_unlock", { secret: "x", recovery: false }); snapshot.revision;`,
  `const snapshot = await callCommand("vault_snapshot"); snapshot.hosts;`,
  `const id: string = await callCommand("session_start", { hostId: "h", credential: null });`,
  `await callCommand("session_quick_start", { target: { address: "a", port: 22, username: "u" } });`,
  `await callCommand("session_input", { id: "s", bytes: new Uint8Array([1]) });`,
  `const [view, snapshot] = await callCommand("sync_action", { action: { kind: "enroll" } }); view; snapshot.hosts;`,
  `const chosen = await callCommand("vault_use_recovery_file"); if (chosen !== null) chosen.hosts;`,
];

// Each call disagrees with the table in one way; the diagnostic names what.
const disagreeing: [string, string, RegExp][] = [
  ["a command not in the table", `await callCommand("vault_unlok", { secret: "x", recovery: false });`, /"vault_unlok"/],
  ["a name that differs in letter case", `await callCommand("Vault_snapshot");`, /"Vault_snapshot"/],
  ["a wrong argument key", `await callCommand("vault_unlock", { secret: "x", recover: false });`, /'recover'/],
  ["a missing required key", `await callCommand("vault_delete_host", { id: "h" });`, /'version' is missing/],
  ["no argument object where keys are required", `await callCommand("session_close");`, /"session_close"/],
  ["a value of the wrong type", `await callCommand("session_resize", { id: "s", columns: "80", rows: 24 });`, /'string' is not assignable to type 'number'/],
  ["a required key sent as null", `await callCommand("file_list", { id: "s", path: null });`, /'null' is not assignable to type 'string'/],
  ["a key of another record", `await callCommand("session_quick_start", { target: { host: "a", port: 22, username: "u" } });`, /'host'/],
  ["the reply read as another type", `const text: string = await callCommand("vault_snapshot");`, /'Snapshot' is not assignable to type 'string'/],
];

describe("the page's command list and the core's table", () => {
  const results = diagnostics([...agreeing, ...disagreeing.map(([, body]) => body)]);

  it.each(agreeing.map((body, index) => [body, index] as const))("accepts %s", (_body, index) => {
    expect(results[index]).toEqual([]);
  });

  it.each(disagreeing.map(([what, , pattern], index) => [what, pattern, index] as const))(
    "refuses %s",
    (_what, pattern, index) => {
      const found = results[agreeing.length + index];
      expect(found.length).toBeGreaterThan(0);
      expect(found.join("\n")).toMatch(pattern);
    },
  );
});
