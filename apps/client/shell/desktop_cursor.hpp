#pragma once

#include <string>
#include <webkit2/webkit2.h>

// The desktop's cursor blinking, handed to the page: GTK's "gtk-cursor-blink" and
// "gtk-cursor-blink-timeout" (seconds), which the desktop's own terminals follow, become
// `window.__tolvaneCursor` ({blink, timeout}) before the page's scripts run. The terminal stops its cursor
// blinking after that time-out without input, so a terminal at rest leaves the page at rest.
namespace tolvane::shell {

// The script that defines `window.__tolvaneCursor`.
std::string cursor_script(bool blink, int timeout_seconds);

// Adds that script, with the toolkit's values now, to `manager`. Call on the main thread after GTK is
// initialised.
void hand_cursor_blink_to_page(WebKitUserContentManager* manager);

} // namespace tolvane::shell
