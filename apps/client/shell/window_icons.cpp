/*
 * Decodes the embedded PNG icons that are small enough and gives them to GTK, both for one window
 * and as the default for later ones. An icon that fails to decode is reported and left out, and
 * the others are still used.
 */
#include "window_icons.hpp"

#include "tolvane/app/core/generated_configuration.hpp"

#include <cstdio>

namespace tolvane::shell {
namespace {

// The embedded PNG file as a pixbuf, or nullptr (said on standard error) if it does not decode.
GdkPixbuf* decode(const app::IconFile& icon) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    bool done = gdk_pixbuf_loader_write(loader, icon.png.data(), icon.png.size(), &error) &&
                gdk_pixbuf_loader_close(loader, &error);
    // The loader owns its pixbuf, so a reference is taken here to keep it alive after the loader
    // is released. The caller must drop that reference.
    GdkPixbuf* pixbuf = done ? GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader))) : nullptr;
    if (!done) {
        std::fprintf(stderr, "the %dx%d window icon does not decode: %s\n", icon.size, icon.size,
                     error->message);
        g_clear_error(&error);
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

} // namespace

void set_window_icons(GtkWindow* window) {
    GList* icons = nullptr;
    for (const app::IconFile& icon : app::application_icons())
        if (icon.size <= kLargestWindowIcon)
            if (GdkPixbuf* pixbuf = decode(icon))
                icons = g_list_append(icons, pixbuf);
    gtk_window_set_default_icon_list(icons);
    gtk_window_set_icon_list(window, icons);
    // GTK holds its own references by now, so this releases the list and the ones `decode` handed
    // over.
    g_list_free_full(icons, g_object_unref);
}

} // namespace tolvane::shell
