import { createRoot, hydrateRoot } from "react-dom/client";
import { hasShell } from "./api/shell";
import { Root } from "./frame/Root";
import { givenStartupStatus, loadStartup } from "./frame/startup";

const container = document.getElementById("root")!;
const native = hasShell();
// A document served with its first screen carries the facts it was chosen by; in a plain browser they do
// not apply (the page has no shell to open a vault with).
const given = native ? givenStartupStatus(container) : null;
// The first calls leave before anything renders.
const startup = loadStartup(given);
const tree = <Root startup={startup} given={given} native={native} />;

// The screen in the document is taken over as it stands, with what the user has typed into it already.
if (given && container.firstElementChild) hydrateRoot(container, tree);
else createRoot(container).render(tree);
