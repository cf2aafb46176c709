// The lock preferences in force, for screens that describe what a lock does: read from the core when such
// a screen appears, and followed when "Workspace settings" saves new ones.
import { useEffect, useState } from "react";
import { callCommand, hasShell } from "../../api/shell";
import type { Preferences } from "./settings";

const SAVED_EVENT = "tv-preferences-saved";

export function announceSavedPreferences(preferences: Preferences): void {
  window.dispatchEvent(new CustomEvent<Preferences>(SAVED_EVENT, { detail: preferences }));
}

// Null until the core answers, and after a failure: a screen then says nothing it cannot know.
export function usePreferencesInForce(): Preferences | null {
  const [preferences, setPreferences] = useState<Preferences | null>(null);
  useEffect(() => {
    let live = true;
    const follow = (event: Event) => setPreferences((event as CustomEvent<Preferences>).detail);
    window.addEventListener(SAVED_EVENT, follow);
    if (hasShell())
      callCommand("workspace_preferences").then(
        (reply) => live && setPreferences((known) => known ?? reply),
        () => {},
      );
    return () => {
      live = false;
      window.removeEventListener(SAVED_EVENT, follow);
    };
  }, []);
  return preferences;
}
