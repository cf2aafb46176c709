// The appearance choice, the one thing the page keeps beyond its lifetime.

export type Appearance = "light" | "dark" | "system";
export const APPEARANCE_KEY = "tolvane-ssh.appearance";
export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function parseAppearance(value: unknown): Appearance {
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
