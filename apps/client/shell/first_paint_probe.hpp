#pragma once

#include <cstdio>
#include <ctime>
#include <webkit2/webkit2.h>

// Start-up measurement (test builds and the start-up benchmark's anchor): a script of our own world that
// posts once the first frame showing the gateway has been painted, that is after the second animation
// frame following its appearance in the document. It posts the milliseconds since the page's navigation
// started, which tell the page's own part of the start-up from the process's, followed by the moments of
// the steps on the way (JSON, milliseconds since the navigation started): the first animation frame,
// DOMContentLoaded, load, the page's first render into its root element, the gateway's appearance in the
// document and the frame after it. (The app's own scheme gives its files no resource timing entries.)
namespace tolvane::shell {

inline constexpr char kFirstPaintHandler[] = "tolvanePainted";

inline constexpr char kFirstPaintProbe[] = R"probe((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvanePainted;
  if (!handler) return;
  const steps = {};
  const mark = (name) => { if (!(name in steps)) steps[name] = Math.round(performance.now()); };
  requestAnimationFrame(() => mark('frame'));
  const navigationSteps = () => {
    const navigation = performance.getEntriesByType('navigation')[0];
    if (navigation && navigation.domContentLoadedEventStart > 0) steps.dcl = Math.round(navigation.domContentLoadedEventStart);
    if (navigation && navigation.loadEventStart > 0) steps.load = Math.round(navigation.loadEventStart);
  };
  const post = () => {
    const painted = performance.now().toFixed(1);
    navigationSteps();
    handler.postMessage(painted + ' ' + JSON.stringify(steps));
  };
  const observer = new MutationObserver(() => check());
  const check = () => {
    const root = document.getElementById('root');
    if (root && root.firstChild) mark('render');
    if (!document.querySelector('main.gateway')) return;
    mark('gateway');
    observer.disconnect();
    requestAnimationFrame(() => { mark('gatewayFrame'); requestAnimationFrame(post); });
  };
  observer.observe(document, { childList: true, subtree: true });
  check();
})();)probe";

// Prints "first-paint <CLOCK_MONOTONIC ns> <ms since the navigation started> <steps>" for the probe's
// message.
inline void print_first_paint(WebKitJavascriptResult* message) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char* page_ms = jsc_value_to_string(webkit_javascript_result_get_js_value(message));
    std::printf("first-paint %lld %s\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                page_ms != nullptr ? page_ms : "0");
    std::fflush(stdout);
    g_free(page_ms);
}

} // namespace tolvane::shell
