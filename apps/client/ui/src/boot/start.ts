// The document's module. The style sheets come with it (linked from the document's head, so they hold the
// first paint as before); the main module, with React and the screens, is fetched only once the first
// frame has been painted, so that a gateway that came with the document is on screen before that work
// starts. Until then the gateway's fields take typing natively (the early script has focused it).
import "@fontsource/ibm-plex-mono/latin-400.css";
import "../styles/tokens.css";
import "../styles/app.css";

let started = false;
const start = () => {
  if (started) return;
  started = true;
  void import("../main");
};
// The frame being drawn is painted when the next one starts. A window that is not drawn (animation frames
// paused) still gets its page after a while.
requestAnimationFrame(() => requestAnimationFrame(start));
setTimeout(start, 2000);
