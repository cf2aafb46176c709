import { createContext, useContext, useLayoutEffect, useState, type ReactNode } from "react";
import {
  applyTheme,
  DARK_QUERY,
  readAppearance,
  resolvedTheme,
  writeAppearance,
  type Appearance,
} from "./appearance";

interface AppearanceValue {
  appearance: Appearance;
  theme: "light" | "dark";
  setAppearance: (choice: Appearance) => void;
}

const AppearanceContext = createContext<AppearanceValue | null>(null);

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

function systemDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

// Read once when the page starts, and applied before the first paint.
const initialAppearance = readAppearance(storage());
applyTheme(document.documentElement, resolvedTheme(initialAppearance, systemDark()));

export function AppearanceProvider({ children }: { children: ReactNode }) {
  const [appearance, setChoice] = useState<Appearance>(initialAppearance);
  const [dark, setDark] = useState(systemDark);

  useLayoutEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(DARK_QUERY);
    const follow = () => setDark(query.matches);
    query.addEventListener("change", follow);
    follow();
    return () => query.removeEventListener("change", follow);
  }, []);

  const theme = resolvedTheme(appearance, dark);
  useLayoutEffect(() => applyTheme(document.documentElement, theme), [theme]);

  const setAppearance = (choice: Appearance) => {
    writeAppearance(storage(), choice);
    setChoice(choice);
  };

  return <AppearanceContext.Provider value={{ appearance, theme, setAppearance }}>{children}</AppearanceContext.Provider>;
}

export function useAppearance(): AppearanceValue {
  const value = useContext(AppearanceContext);
  if (!value) throw new Error("AppearanceProvider is required.");
  return value;
}
