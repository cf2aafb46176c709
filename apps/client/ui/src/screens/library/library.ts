// The library's items apart from the screens that show them: new items, search, tags, the editor's limits
// and the items the preview is opened with.
import type { Host, RunbookStep, Snippet } from "../../api/records";
import { isolatedText, utf8Length } from "../../shared/text";

export type ItemKind = Snippet["kind"];
export type KindFilter = ItemKind | "all";

// The vault's limits, in bytes of UTF-8 except for the tags field, which counts characters as typed.
export const ITEM_LIMITS = {
  label: 128,
  project: 128,
  environment: 64,
  tagsText: 2048,
  command: 65536,
  notes: 65536,
  stepLabel: 128,
  stepCommand: 8192,
  stepExpected: 8192,
} as const;
export const MAX_STEPS = 32;

export const KIND_NAMES: Record<ItemKind, string> = { command: "Command", note: "Note", runbook: "Runbook" };

export const EMPTY_LIBRARY = "Your library is empty. Save a command, write a note or create a runbook.";
export const NO_MATCHES = "No matching items. Try another search or filter.";
export const HOST_UNAVAILABLE = "Host unavailable";

export function emptyStep(): RunbookStep {
  return { label: "", command: "", expected: "" };
}

export function newItem(kind: ItemKind): Snippet {
  return {
    id: "",
    label: "",
    command: "",
    tags: [],
    kind,
    project: "",
    environment: "",
    hostId: null,
    favorite: false,
    notes: "",
    steps: kind === "runbook" ? [emptyStep()] : [],
  };
}

// A new item of another kind, keeping what describes it rather than its content.
export function changeKind(item: Snippet, kind: ItemKind): Snippet {
  const { label, project, environment, tags, hostId } = item;
  return { ...newItem(kind), label, project, environment, tags, hostId };
}

// An item as the snapshot gives it; older items may lack a kind.
export function kindOf(item: Snippet): ItemKind {
  return (item.kind as ItemKind | undefined) ?? "command";
}

export interface LibraryFilter {
  query: string;
  kind: KindFilter;
  hostId: string; // "" for every host
  favouritesOnly: boolean;
}

function searchText(item: Snippet): string {
  const steps = (item.steps ?? []).flatMap((step) => [step.label, step.command, step.expected]);
  return [item.label, item.command, item.notes, item.project, item.environment, ...(item.tags ?? []), ...steps]
    .join(" ")
    .toLowerCase();
}

export function searchLibrary(items: readonly Snippet[], filter: LibraryFilter): Snippet[] {
  const words = filter.query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  const matches = items.filter((item) => {
    if (filter.kind !== "all" && filter.kind !== kindOf(item)) return false;
    if (filter.favouritesOnly && !item.favorite) return false;
    if (filter.hostId !== "" && filter.hostId !== item.hostId) return false;
    const text = searchText(item);
    return words.every((word) => text.includes(word));
  });
  return matches.sort((a, b) => Number(b.favorite) - Number(a.favorite) || a.label.localeCompare(b.label));
}

// Tags as typed: one per comma, spaces kept until the field is left.
export function tagsAsTyped(text: string): string[] {
  return text === "" ? [] : text.split(",");
}

// Tags once the field is left: trimmed, without empty ones or repeats.
export function cleanTags(tags: readonly string[]): string[] {
  const seen = new Set<string>();
  for (const tag of tags.map((t) => t.trim())) if (tag !== "") seen.add(tag);
  return [...seen];
}

export function linkedHostLabel(hostId: string | null, hosts: readonly Host[]): string {
  if (hostId === null) return "";
  return hosts.find((host) => host.id === hostId)?.label ?? HOST_UNAVAILABLE;
}

// The line under an item's label: kind · project / environment · host · tags.
export function itemSummary(item: Snippet, hosts: readonly Host[]): string {
  let line = KIND_NAMES[kindOf(item)];
  if (item.project) line += ` · ${isolatedText(item.project)}`;
  if (item.environment) line += ` / ${isolatedText(item.environment)}`;
  if (item.hostId !== null) line += ` · ${isolatedText(linkedHostLabel(item.hostId, hosts))}`;
  if (item.tags.length > 0) line += ` · ${item.tags.map(isolatedText).join(", ")}`;
  return line;
}

// What "Preview step N" hands to the preview: a command item standing for that one step.
export function stepPreviewItem(runbook: Snippet, index: number): Snippet {
  const step = runbook.steps[index];
  return { ...newItem("command"), label: `${runbook.label} · ${step.label}`, command: step.command, hostId: runbook.hostId };
}

// The first rule the editor's item breaks, or "" when it may be saved. Limits are already enforced by the
// fields; these are the required ones.
export function itemProblem(item: Snippet): string {
  if (item.label.trim() === "") return "Enter a name.";
  const kind = kindOf(item);
  if (kind === "command" && item.command.trim() === "") return "Enter a command.";
  if (kind === "note" && item.notes.trim() === "") return "Enter a note.";
  if (kind === "runbook") {
    if (item.steps.length < 1 || item.steps.length > MAX_STEPS) return `A runbook has 1 to ${MAX_STEPS} steps.`;
    const index = item.steps.findIndex((step) => step.label.trim() === "" || step.command.trim() === "");
    if (index >= 0) return `Enter a name and a command for step ${index + 1}.`;
  }
  if (utf8Length(item.label) > ITEM_LIMITS.label) return "Text exceeds its limit.";
  return "";
}

// The item as it is saved: with its kind spelt out and the tags cleaned as on leaving the field.
export function itemToSave(item: Snippet): Snippet {
  return { ...item, kind: kindOf(item), tags: cleanTags(item.tags) };
}
