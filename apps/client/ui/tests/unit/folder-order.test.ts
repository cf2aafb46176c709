// The interface's folders, lowest first. A file may import from its own folder and from the levels below
// its own; an import up the order, or across to another folder of the same level, is refused. Screens know
// only the shared pieces and the screens they are declared above; the frame is the one place that knows
// every screen.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const LEVELS: readonly (readonly string[])[] = [
  ["assets", "generated", "styles"],
  ["api"],
  ["shared"],
  ["ui"],
  ["screens/agents", "screens/editor", "screens/hosts", "screens/settings", "screens/sync", "screens/vault"],
  ["screens/files", "screens/library"],
  ["screens/ai", "screens/workspace"],
  ["frame"],
  ["main", "vite-env.d"],
  ["boot"],
];

const SRC = resolve(__dirname, "../../src");

interface Place {
  folder: string;
  level: number;
}

// The declared folder or module holding a path (relative to src), the longest that matches. Imports name
// modules without their extension, so paths compare without it.
function placeOf(file: string): Place | null {
  const path = file.replace(/\.tsx?$/, "");
  let found: Place | null = null;
  LEVELS.forEach((folders, level) => {
    for (const folder of folders) {
      const holds = path === folder || path.startsWith(folder + "/");
      if (holds && (!found || folder.length > found.folder.length)) found = { folder, level };
    }
  });
  return found;
}

// Every relative import of one file that the order refuses, as "importer → imported: why".
function refusedImports(file: string, source: string): string[] {
  const from = placeOf(file);
  if (!from) return [`${file}: not in a declared folder`];
  const refused: string[] = [];
  for (const { fileName } of ts.preProcessFile(source, true, true).importedFiles) {
    if (!fileName.startsWith(".")) continue;
    const target = relative(SRC, resolve(SRC, dirname(file), fileName));
    const to = placeOf(target);
    if (!to) refused.push(`${file} → ${fileName}: outside the declared folders`);
    else if (to.folder === from.folder) continue;
    else if (to.level > from.level) refused.push(`${file} → ${fileName}: points up from ${from.folder} to ${to.folder}`);
    else if (to.level === from.level) refused.push(`${file} → ${fileName}: across from ${from.folder} to ${to.folder}`);
  }
  return refused;
}

function sourceFiles(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx)$/.test(entry.name) ? [path] : [];
  });
}

describe("folder order", () => {
  it.each([
    ["a screen using a shared helper", "screens/editor/model.ts", 'import { cutUtf8 } from "../../shared/text";', []],
    ["inside one folder", "api/types.ts", 'export type { Host } from "./records";', []],
    ["the frame composing a screen", "frame/MainLayout.tsx", 'import { Workspace } from "../screens/workspace/Workspace";', []],
    [
      "a shared helper reaching up to the frame",
      "shared/text.ts",
      'import { App } from "../frame/App";',
      ["shared/text.ts → ../frame/App: points up from shared to frame"],
    ],
    [
      "a lazily loaded screen from a component",
      "ui/Button.tsx",
      'const view = import("../screens/workspace/terminal/TerminalView");',
      ["ui/Button.tsx → ../screens/workspace/terminal/TerminalView: points up from ui to screens/workspace"],
    ],
    [
      "a type from a screen of the same level",
      "screens/hosts/rules.ts",
      'import type { Job } from "../agents/agents";',
      ["screens/hosts/rules.ts → ../agents/agents: across from screens/hosts to screens/agents"],
    ],
    ["a file outside the order", "widgets/Clock.tsx", "", ["widgets/Clock.tsx: not in a declared folder"]],
  ])("%s", (_case, file, source, refused) => {
    expect(refusedImports(file, source)).toEqual(refused);
  });

  it("holds for every source file", () => {
    const refused = sourceFiles(SRC).flatMap((path) => refusedImports(relative(SRC, path), readFileSync(path, "utf8")));
    expect(refused).toEqual([]);
  });
});
