// `{{name}}` variables of a library command and how typed values are filled in as quoted POSIX shell
// arguments. Only a variable that stands as a whole, unquoted argument of a simple command is filled: anywhere
// else the shell would re-read the value (inside quotes, substitutions, heredocs, comments).

export interface VariableOccurrence {
  start: number;
  end: number;
  name: string;
  // Inside a single-quote, double-quote or backtick quote: the braces stay literal there.
  quoted: boolean;
}

export const SIMPLE_COMMAND_ONLY =
  "Use variables in a simple command without comments, heredocs, arithmetic or shell substitutions.";
export const WHOLE_ARGUMENT_ONLY = "Use {{name}} as a complete, unquoted shell argument.";
export const MAX_VALUE_CHARACTERS = 8192;

const VARIABLE = /\{\{([A-Za-z][A-Za-z0-9_]*)\}\}/y;
const QUOTES = new Set(["'", '"', "`"]);
const UNSAFE_WITH_VARIABLES = ["<<", "$(", "${", "`", "#", "((", "<(", ">("];

export function findVariables(text: string): VariableOccurrence[] {
  const found: VariableOccurrence[] = [];
  let quote: string | null = null;
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    if (ch === "\\" && quote !== "'") {
      i += 2;
      continue;
    }
    VARIABLE.lastIndex = i;
    const match = VARIABLE.exec(text);
    if (match) {
      found.push({ start: i, end: i + match[0].length, name: match[1], quoted: quote !== null });
      i += match[0].length;
      continue;
    }
    if (QUOTES.has(ch)) {
      if (quote === null) quote = ch;
      else if (quote === ch) quote = null;
    }
    i += 1;
  }
  return found;
}

// The names the preview asks values for: distinct unquoted names in order of first appearance.
export function offeredNames(text: string): string[] {
  const names: string[] = [];
  for (const occurrence of findVariables(text)) {
    if (!occurrence.quoted && !names.includes(occurrence.name)) names.push(occurrence.name);
  }
  return names;
}

export function quoteShellArgument(value: string): string {
  return `'${value.replaceAll("'", `'"'"'`)}'`;
}

export const missingValue = (name: string) => `Enter a valid value for ${name}.`;

export type Filled = { ok: true; text: string } | { ok: false; error: string };

const startsArgument = (text: string, at: number) => at === 0 || /[\s=]/.test(text[at - 1]);
const endsArgument = (text: string, at: number) => at === text.length || /[\s;|&)]/.test(text[at]);

function validValue(value: string | undefined): value is string {
  return value !== undefined && value !== "" && !value.includes("\0") && [...value].length <= MAX_VALUE_CHARACTERS;
}

// Fills every unquoted variable with its value in single quotes; refuses rather than produce a command whose
// meaning could depend on the value.
export function fillVariables(text: string, values: Readonly<Record<string, string>>): Filled {
  const occurrences = findVariables(text);
  if (occurrences.some((o) => !o.quoted) && UNSAFE_WITH_VARIABLES.some((token) => text.includes(token))) {
    return { ok: false, error: SIMPLE_COMMAND_ONLY };
  }
  let out = "";
  let copied = 0;
  for (const occurrence of occurrences) {
    out += text.slice(copied, occurrence.start);
    copied = occurrence.end;
    const value = values[occurrence.name];
    if (occurrence.quoted) {
      if (value !== undefined && value !== "") return { ok: false, error: WHOLE_ARGUMENT_ONLY };
      out += text.slice(occurrence.start, occurrence.end);
      continue;
    }
    if (!startsArgument(text, occurrence.start) || !endsArgument(text, occurrence.end)) {
      return { ok: false, error: WHOLE_ARGUMENT_ONLY };
    }
    if (!validValue(value)) return { ok: false, error: missingValue(occurrence.name) };
    out += quoteShellArgument(value);
  }
  return { ok: true, text: out + text.slice(copied) };
}
