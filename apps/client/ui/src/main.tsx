import "@fontsource/ibm-plex-mono/latin-400.css";
import "./styles/tokens.css";
import "./styles/app.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./frame/App";
import { AppearanceProvider } from "./frame/AppearanceProvider";
import { loadStartup } from "./frame/startup";

// The first calls leave before anything renders.
const startup = loadStartup();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppearanceProvider>
      <App startup={startup} />
    </AppearanceProvider>
  </StrictMode>,
);
