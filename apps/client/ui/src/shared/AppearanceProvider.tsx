import { createContext, useContext, useLayoutEffect, useState, type ReactNode } from "react";
import {
  applyStoredAppearance,
  applyTheme,
  DARK_QUERY,
  pageStorage,
  resolvedTheme,
  systemPrefersDark,
  writeAppearance,
  type Appearance,
} from "./appearance";

interface AppearanceValue {
  appearance: Appearance;
  theme: "light" | "dark";
  setAppearance: (choice: Appearance) => void;
}

const AppearanceContext = createContext<AppearanceValue | null>(null);

// Read once when the page starts. The page's first script has applied it before the first paint already;
// applied again here for a page without it.
const initialAppearance = applyStoredAppearance();

export function AppearanceProvider({ children }: { children: ReactNode }) {
  const [appearance, setChoice] = useState<Appearance>(initialAppearance);
  const [dark, setDark] = useState(systemPrefersDark);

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
    writeAppearance(pageStorage(), choice);
    setChoice(choice);
  };

  return <AppearanceContext.Provider value={{ appearance, theme, setAppearance }}>{children}</AppearanceContext.Provider>;
}

export function useAppearance(): AppearanceValue {
  const value = useContext(AppearanceContext);
  if (!value) throw new Error("AppearanceProvider is required.");
  return value;
}
