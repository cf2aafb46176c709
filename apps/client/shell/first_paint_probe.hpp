#pragma once

// Start-up measurement (test builds and the start-up benchmark's anchor): a script of our own world that
// posts once the first frame showing the gateway has been painted, that is after the second animation
// frame following its appearance in the document.
namespace tolvane::shell {

inline constexpr char kFirstPaintHandler[] = "tolvanePainted";

inline constexpr char kFirstPaintProbe[] = R"probe((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvanePainted;
  if (!handler) return;
  const observer = new MutationObserver(() => check());
  const check = () => {
    if (!document.querySelector('main.gateway')) return;
    observer.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(() => handler.postMessage('')));
  };
  observer.observe(document, { childList: true, subtree: true });
  check();
})();)probe";

} // namespace tolvane::shell
