// The pure rules of "Your AI": provider defaults, what a save sends, the command taken from an answer and
// the note an answer is saved as.
import type { AiSettings, Provider, Snippet } from "../../api/records";
import { newItem } from "../library/library";
export type { AiSettings, Provider } from "../../api/records";

export type AskMode = "explain" | "command";

export interface ConnectionForm {
  provider: Provider;
  baseUrl: string;
  model: string;
  apiKey: string;
  clearKey: boolean;
}

export const BASE_URL_MAX = 2048;
export const MODEL_MAX = 128;
export const KEY_MAX = 4096;
export const QUESTION_MAX = 8192;
export const CONTEXT_MAX = 16384;
export const COMMAND_MAX = 8192;
export const NOTE_LABEL_MAX = 128;
export const NOTE_TEXT_MAX = 64000;

export const PROVIDERS: { id: Provider; label: string }[] = [
  { id: "openai", label: "OpenAI API" },
  { id: "anthropic", label: "Anthropic API" },
  { id: "compatible", label: "OpenAI-compatible / local model" },
];

// The two hosted providers are reached only at their official address; the core refuses any other.
const DEFAULT_BASE_URLS: Record<Provider, string> = {
  openai: "https://api.openai.com/v1",
  anthropic: "https://api.anthropic.com/v1",
  compatible: "http://127.0.0.1:11434/v1",
};

export function defaultBaseUrl(provider: Provider): string {
  return DEFAULT_BASE_URLS[provider];
}

export function baseUrlEditable(provider: Provider): boolean {
  return provider === "compatible";
}

export function formFrom(settings: AiSettings | null): ConnectionForm {
  if (!settings || !settings.configured) return { provider: "openai", baseUrl: defaultBaseUrl("openai"), model: "", apiKey: "", clearKey: false };
  return { provider: settings.provider, baseUrl: settings.baseUrl, model: settings.model, apiKey: "", clearKey: false };
}

// A new provider starts at its own address, and a key typed for the old one is not sent to the new one.
export function withProvider(form: ConnectionForm, provider: Provider): ConnectionForm {
  return { ...form, provider, baseUrl: defaultBaseUrl(provider), apiKey: "", clearKey: false };
}

export function configFrom(form: ConnectionForm) {
  return {
    provider: form.provider,
    baseUrl: form.baseUrl,
    model: form.model,
    apiKey: form.apiKey === "" ? null : form.apiKey,
    clearKey: form.clearKey,
  };
}

export function formComplete(form: ConnectionForm): boolean {
  const url = form.baseUrl.trim();
  const model = form.model.trim();
  return url.length > 0 && form.baseUrl.length <= BASE_URL_MAX && model.length > 0 && form.model.length <= MODEL_MAX && form.apiKey.length <= KEY_MAX;
}

export function keyPlaceholder(provider: Provider): string {
  return provider === "compatible" ? "Optional for a local model" : "Enter your provider API key";
}

export function providerLine(settings: AiSettings): string {
  return `${settings.provider === "compatible" ? "OpenAI-compatible" : settings.provider} · ${settings.model}`;
}

export function sendLabel(provider: Provider): string {
  return `Send to ${provider === "compatible" ? "configured endpoint" : provider}`;
}

// An answer that is exactly one fenced block gives the code inside it; any other answer is taken whole.
const FENCED = /^```[A-Za-z0-9_+.#-]*\r?\n([\s\S]*?)\r?\n```\s*$/;

export function commandFromAnswer(answer: string): string {
  const match = FENCED.exec(answer);
  if (!match || match[1].includes("```")) return answer;
  return match[1];
}

// Control characters would make a label that lists and menus cannot show on one line.
function labelFrom(question: string): string {
  const label = Array.from(question).slice(0, NOTE_LABEL_MAX).join("");
  const clean = label.replace(/[\u0000-\u001f\u007f]/g, " ");
  return clean === "" ? "AI finding" : clean;
}

export function noteFromAnswer(question: string, answer: string): Snippet {
  return {
    ...newItem("note"),
    label: labelFrom(question),
    tags: ["ai-finding"],
    notes: Array.from(answer.replaceAll("\u0000", "")).slice(0, NOTE_TEXT_MAX).join(""),
  };
}

export function suggestionItem(command: string): Snippet {
  return { ...newItem("command"), label: "AI suggestion", command, tags: [] };
}

// A paste into the context field that would take it past its limit: what fits is kept, cut after the last
// whole line that fits (mid-line only when the first line alone is too long), and the user is told how much
// was kept before anything is sent. A paste that fits is left to the field.
export interface ContextPaste {
  text: string;
  caret: number;
  shortened: string;
}

const countLines = (text: string) => (text === "" ? 0 : text.replace(/\n$/, "").split("\n").length);
const grouped = (n: number) => n.toLocaleString("en-US");

export function fitContextPaste(current: string, start: number, end: number, pasted: string): ContextPaste | null {
  const room = CONTEXT_MAX - (current.length - (end - start));
  if (pasted.length <= room) return null;
  let kept = pasted.slice(0, Math.max(0, room));
  const lastBreak = kept.lastIndexOf("\n");
  if (lastBreak >= 0) kept = kept.slice(0, lastBreak + 1);
  // A character made of two code units is never cut in half.
  else if (/[\uD800-\uDBFF]$/.test(kept)) kept = kept.slice(0, -1);
  const shortened =
    `Context shortened to the ${grouped(CONTEXT_MAX)}-character limit: kept the first ${grouped(countLines(kept))} of ` +
    `${grouped(countLines(pasted))} pasted lines (${grouped(kept.length)} of ${grouped(pasted.length)} characters). ` +
    "Only the kept part is sent; paste a shorter part to ask about the rest.";
  return { text: current.slice(0, start) + kept + current.slice(end), caret: start + kept.length, shortened };
}
