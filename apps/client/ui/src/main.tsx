import "@fontsource/ibm-plex-mono/latin-400.css";
import "./styles/tokens.css";
import "./styles/app.css";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { startup } from "./boot";
import { App } from "./frame/App";
import { AppearanceProvider } from "./frame/AppearanceProvider";

// Rendered while the module runs, before the page's load event: the engine holds the page's first frame
// until then, so that frame already shows the gateway when the start-up replies are in.
const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <AppearanceProvider>
        <App startup={startup.replies} settled={startup.settled()} />
      </AppearanceProvider>
    </StrictMode>,
  ),
);
