// Remote path and listing helpers of the files panel. Remote paths are POSIX paths on the server.
import type { FileEntry, Listing } from "../../api/records";
export type { FileEntry, Listing } from "../../api/records";

export function joinPath(directory: string, name: string): string {
  if (directory === "/") return "/" + name;
  return directory.replace(/\/+$/, "") + "/" + name;
}

export function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  if (cut <= 0) return "/";
  return trimmed.slice(0, cut);
}

// "report.txt" → "report copy.txt"; a leading full stop is part of the name, so ".bashrc" → ".bashrc copy".
export function copyName(name: string): string {
  const dot = name.lastIndexOf(".");
  if (dot > 0) return `${name.slice(0, dot)} copy${name.slice(dot)}`;
  return `${name} copy`;
}

export const NAME_REFUSAL = "Enter a single file or folder name without control characters.";

// One path component: not empty, not "." or "..", no slash and no control character.
export function isSingleName(name: string): boolean {
  if (name === "" || name === "." || name === "..") return false;
  return !/[/\u0000-\u001f\u007f]/.test(name);
}

function sameEntry(a: FileEntry, b: FileEntry): boolean {
  return (
    a.name === b.name &&
    a.size === b.size &&
    a.directory === b.directory &&
    a.symlink === b.symlink &&
    a.modified === b.modified &&
    a.permissions === b.permissions
  );
}

// A background refresh replaces the listing only when something a user could see has changed.
export function listingsDiffer(previous: Listing | null, next: Listing): boolean {
  if (!previous) return true;
  if (previous.truncated !== next.truncated || previous.entries.length !== next.entries.length) return true;
  return previous.entries.some((entry, i) => !sameEntry(entry, next.entries[i]));
}

// Whether `path` lies directly or deeper inside `directory`.
export function isInside(path: string, directory: string): boolean {
  if (directory === "/") return path.startsWith("/");
  return path.startsWith(directory.replace(/\/+$/, "") + "/");
}
