// Build time only (scripts/prerender.mjs): the markup of the page's first screen for each set of start-up
// facts the shell can serve the document with, rendered from the page's own tree.
import { renderToString } from "react-dom/server";
import type { StartupFacts } from "../api/types";
import { Root } from "../frame/Root";
import type { Startup } from "../frame/startup";

export function startupMarkup(given: StartupFacts): string {
  // The first render is all that is rendered: nothing waits for the start-up calls.
  const startup = new Promise<Startup>(() => {});
  return renderToString(<Root startup={startup} given={given} native />);
}
