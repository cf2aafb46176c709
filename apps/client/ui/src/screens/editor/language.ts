// Which language mode a file gets, by its path. A few names the standard table misses or gets wrong
// on servers (dotfiles, service units, nginx configurations) come first.
import { LanguageDescription, LanguageSupport, StreamLanguage, type StreamParser } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { baseName } from "./text";

export interface LanguageChoice {
  name: string;
  load: () => Promise<LanguageSupport>;
}

export const PLAIN_TEXT = "Plain text";

function legacy(name: string, parser: () => Promise<StreamParser<unknown>>): LanguageChoice {
  return { name, load: async () => new LanguageSupport(StreamLanguage.define(await parser())) };
}

const DOCKERFILE = legacy("Dockerfile", async () => (await import("@codemirror/legacy-modes/mode/dockerfile")).dockerFile);
const SHELL = legacy("Shell", async () => (await import("@codemirror/legacy-modes/mode/shell")).shell);
const NGINX = legacy("Nginx", async () => (await import("@codemirror/legacy-modes/mode/nginx")).nginx);
const PROPERTIES = legacy("Properties files", async () => (await import("@codemirror/legacy-modes/mode/properties")).properties);

const SHELL_NAMES = new Set([".env", ".bashrc", ".bash_profile", ".profile", ".zshrc", ".zprofile"]);
const PROPERTIES_ENDINGS = [".conf", ".cfg", ".service", ".socket", ".timer", ".target", ".mount"];

function fromTable(name: string): LanguageChoice | null {
  const description = LanguageDescription.matchFilename(languages, name);
  return description ? { name: description.name, load: () => description.load() } : null;
}

export function chooseLanguage(path: string): LanguageChoice | null {
  const name = baseName(path);
  const lower = name.toLowerCase();
  if (/^dockerfile(\..*)?$/.test(lower)) return DOCKERFILE;
  if (SHELL_NAMES.has(name) || name.startsWith(".env.") || name.endsWith(".zsh")) return SHELL;
  if (name.startsWith("nginx") && name.endsWith(".conf")) return NGINX;
  if (PROPERTIES_ENDINGS.some((ending) => name.endsWith(ending))) return PROPERTIES;
  const table = fromTable(name);
  if (table) return table;
  const folders = path.split("/").slice(0, -1);
  return folders.includes("nginx") ? NGINX : null;
}
