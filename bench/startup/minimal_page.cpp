// The start-up benchmark's anchor: the least a WebKitGTK program does to paint a page. One window of the
// application's size with a web view showing a trivial page through the same first-paint probe as the
// shell's test builds; prints its "first-paint" line and exits.
//
// It draws as the shell does (CPU drawing when the machine has no GPU render node), so that the two are
// compared alike; "--drawing=composited" or "--drawing=cpu" forces one way for measuring the choice.
// "--sandbox" runs its web process in WebKit's sandbox, as the shell's is, for comparing the two with the
// same engine settings.
#include "first_paint_probe.hpp"
#include "render_devices.hpp"

#include <cstring>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Anchor</title></head>"
    "<body><main class=\"gateway\"><h1>Keep the keys.</h1><p>A trivial page.</p></main></body></html>";

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
    tolvane::shell::print_first_paint(message);
    gtk_main_quit();
}

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0)
            return true;
    return false;
}

bool draws_on_cpu(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--drawing=cpu") == 0)
            return true;
        if (std::strcmp(argv[i], "--drawing=composited") == 0)
            return false;
    }
    return !tolvane::shell::has_gpu_render_node();
}

} // namespace

int main(int argc, char** argv) {
    using namespace tolvane::shell;
    gtk_init(&argc, &argv);
    const bool cpu_drawing = draws_on_cpu(argc, argv);
    // Set before the first view exists, as the engine requires.
    if (has_flag(argc, argv, "--sandbox"))
        webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* probe = webkit_user_script_new_for_world(
        kFirstPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        "probe", nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kFirstPaintHandler,
                                                                         "probe");
    g_signal_connect(content, "script-message-received::tolvanePainted", G_CALLBACK(on_painted), nullptr);

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    if (cpu_drawing)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1320, 840);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_main();
    return 0;
}
