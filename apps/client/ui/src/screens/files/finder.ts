// The file finder's walk over a remote folder tree and its scoring of names against a query.
import { isShortcut, type ShortcutEvent } from "../../shared/shortcuts";
import { joinPath, type Listing } from "./paths";

export const searchLimits = { folders: 64, entries: 8000, depth: 12, milliseconds: 10000 };

export const INVALID_FOLDER = "The server returned an invalid search folder.";

export interface WalkResult {
  files: string[];
  partial: boolean;
  skipped: number;
}

export interface WalkOperations {
  realpath: (path: string) => Promise<string>;
  list: (path: string) => Promise<Listing>;
  // Milliseconds since some fixed point; the walk stops as partial after the time limit.
  now: () => number;
  // Called after each folder with the results so far.
  progress?: (result: WalkResult) => void;
  aborted?: () => boolean;
}

const CONTROL = /[\u0000-\u001f\u007f]/;

function isSearchRoot(path: string): boolean {
  if (path === "/") return true;
  if (!path.startsWith("/") || CONTROL.test(path)) return false;
  return path
    .slice(1)
    .split("/")
    .every((part) => part !== "" && part !== "." && part !== "..");
}

function usableName(name: string): boolean {
  return name !== "" && name !== "." && name !== ".." && !name.includes("/") && !CONTROL.test(name);
}

// Breadth first from the real path of `start`; never enters a folder through a link (a folder whose real
// path differs from the path it was reached by is skipped), and stops as partial at the limits.
export async function walkFolders(start: string, ops: WalkOperations): Promise<WalkResult> {
  const began = ops.now();
  const root = await ops.realpath(start);
  if (!isSearchRoot(root)) throw new Error(INVALID_FOLDER);
  const result: WalkResult = { files: [], partial: false, skipped: 0 };
  const seenFiles = new Set<string>();
  const queue: { path: string; depth: number }[] = [{ path: root, depth: 0 }];
  let visited = 0;
  let entries = 0;
  while (queue.length > 0) {
    if (ops.aborted?.()) break;
    if (visited >= searchLimits.folders || entries >= searchLimits.entries ||
        ops.now() - began >= searchLimits.milliseconds) {
      result.partial = true;
      break;
    }
    const { path, depth } = queue.shift()!;
    visited += 1;
    let listing: Listing;
    try {
      if (depth > 0 && (await ops.realpath(path)) !== path) {
        result.skipped += 1;
        continue;
      }
      listing = await ops.list(path);
    } catch (error) {
      if (depth === 0) throw error;
      result.skipped += 1;
      continue;
    }
    if (listing.truncated) result.partial = true;
    for (const entry of listing.entries) {
      if (entries >= searchLimits.entries) {
        result.partial = true;
        break;
      }
      entries += 1;
      if (entry.symlink || !usableName(entry.name)) continue;
      const child = joinPath(path, entry.name);
      if (child.length > 4096) continue;
      if (entry.directory) {
        if (depth + 1 < searchLimits.depth) queue.push({ path: child, depth: depth + 1 });
        else result.partial = true;
      } else if (!seenFiles.has(child)) {
        seenFiles.add(child);
        result.files.push(child);
      }
    }
    ops.progress?.({ ...result, files: [...result.files] });
  }
  return result;
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

function inOrder(query: string, text: string): boolean {
  let at = 0;
  for (const ch of query) {
    at = text.indexOf(ch, at);
    if (at < 0) return false;
    at += ch.length;
  }
  return true;
}

// Lower is better; null means no match.
export function scoreMatch(path: string, query: string): number | null {
  const q = query.trim().toLowerCase();
  const p = path.toLowerCase();
  const base = baseName(p);
  if (q === "" || q === base) return 0;
  if (base.startsWith(q)) return 1;
  if (base.includes(q)) return 2;
  if (p.includes(q)) return 3;
  if (inOrder(q, q.includes("/") ? p : base)) return 4;
  return null;
}

export interface Candidate<T> {
  path: string;
  open: boolean;
  item: T;
}

export const SHOWN_MATCHES = 50;

// Sorted by score, then open documents before found files, then listed order. All matches are returned;
// the finder shows the first SHOWN_MATCHES.
export function rankMatches<T>(candidates: Candidate<T>[], query: string): Candidate<T>[] {
  return candidates
    .map((c, index) => ({ c, index, score: scoreMatch(c.path, query) }))
    .filter((m) => m.score !== null)
    .sort((a, b) => a.score! - b.score! || Number(b.c.open) - Number(a.c.open) || a.index - b.index)
    .map((m) => m.c);
}

// The finder's shortcut P; on Apple systems Command+Shift+P stays with the platform.
export function isFinderShortcut(event: ShortcutEvent, userAgent?: string): boolean {
  return isShortcut(event, "p", userAgent) && !(event.metaKey && event.shiftKey);
}
