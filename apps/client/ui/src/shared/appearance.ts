// The appearance choice, the one thing the page keeps beyond its lifetime.

export type Appearance = "light" | "dark" | "system";
export const APPEARANCE_KEY = "tolvane-ssh.appearance";
export const DARK_QUERY = "(prefers-color-scheme: dark)";

// Nothing chosen yet (no stored value) follows the desktop, as the window itself does; any other value
// reads as light.
export function parseAppearance(value: unknown): Appearance {
  if (value === null || value === undefined) return "system";
  return value === "light" || value === "dark" || value === "system" ? value : "light";
}

export function readAppearance(storage: Pick<Storage, "getItem"> | undefined): Appearance {
  try {
    return parseAppearance(storage?.getItem(APPEARANCE_KEY));
  } catch {
    return "light";
  }
}

export function writeAppearance(storage: Pick<Storage, "setItem"> | undefined, value: Appearance): void {
  try {
    storage?.setItem(APPEARANCE_KEY, value);
  } catch {
    // A full or unavailable storage only loses the choice for the next start.
  }
}

export function resolvedTheme(choice: Appearance, systemDark: boolean): "light" | "dark" {
  if (choice === "system") return systemDark ? "dark" : "light";
  return choice;
}

export function applyTheme(root: HTMLElement, theme: "light" | "dark"): void {
  root.classList.add("tv-system");
  root.setAttribute("data-tv-theme", theme);
}

// The page's local storage, when it has one it may use.
export function pageStorage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

export function systemPrefersDark(): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

// The stored choice on the document's root: run by the page's first script, before the first paint.
export function applyStoredAppearance(): Appearance {
  const choice = readAppearance(pageStorage());
  if (typeof document !== "undefined") applyTheme(document.documentElement, resolvedTheme(choice, systemPrefersDark()));
  return choice;
}
