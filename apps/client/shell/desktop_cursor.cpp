/*
 * Reads GTK's cursor settings once and turns them into a script that the web view runs at the
 * start of each top-level document.
 */
#include "desktop_cursor.hpp"

#include <gtk/gtk.h>

namespace tolvane::shell {

std::string cursor_script(bool blink, int timeout_seconds) {
    // For true and 10 the object reads {blink: true, timeout: 10}. It is frozen and its property
    // is locked, so page scripts can neither change nor redefine it.
    return "Object.defineProperty(window, '__tolvaneCursor', {value: Object.freeze({blink: " +
           std::string(blink ? "true" : "false") + ", timeout: " + std::to_string(timeout_seconds) +
           "}), enumerable: false, writable: false, configurable: false});";
}

void hand_cursor_blink_to_page(WebKitUserContentManager* manager) {
    // GTK's own defaults where there are no settings to read.
    gboolean blink = TRUE;
    gint timeout = 10;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &timeout, nullptr);
    const std::string source = cursor_script(blink != FALSE, timeout);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager keeps its own reference, so ours is released here.
    webkit_user_script_unref(script);
}

} // namespace tolvane::shell
