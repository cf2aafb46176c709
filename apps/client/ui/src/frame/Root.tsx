import { StrictMode } from "react";
import type { StartupFacts } from "../api/types";
import { App } from "./App";
import { AppearanceProvider } from "../shared/AppearanceProvider";
import type { Startup } from "./startup";

// The page's whole tree: rendered by the main module, and at build time into the documents the shell
// serves by the start-up facts (boot/startupMarkup.tsx), which the main module then hydrates. Both must
// render this same tree for the same facts.
export function Root({ startup, given, native }: { startup: Promise<Startup>; given: StartupFacts | null; native: boolean }) {
  return (
    <StrictMode>
      <AppearanceProvider>
        <App startup={startup} given={given} native={native} />
      </AppearanceProvider>
    </StrictMode>
  );
}
