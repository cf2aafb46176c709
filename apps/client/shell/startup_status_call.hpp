#pragma once

// Sends the page's first command, "startup_status", as the document starts, through the bridge defined just
// before (window.__tolvane), and leaves the pending reply to the page as window.__tolvaneStartupStatus. The
// reply is then in before the page's main module has been compiled, so its first frame can show the
// gateway itself instead of a loading screen. The page takes the promise once; without it, it calls itself.
namespace tolvane::shell {

inline constexpr char kStartupStatusCall[] = R"call((() => {
  'use strict';
  const api = window.__tolvane;
  if (!api || typeof api.invoke !== 'function' || '__tolvaneStartupStatus' in window) return;
  // Sent once the document's scripts of the application's own world (the bridge's channel) are in place.
  const reply = new Promise((resolve) => setTimeout(resolve, 0)).then(() => api.invoke('startup_status', {}));
  reply.catch(() => {});
  Object.defineProperty(window, '__tolvaneStartupStatus', { value: reply, configurable: true, writable: false });
})();)call";

} // namespace tolvane::shell
