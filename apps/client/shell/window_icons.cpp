#include "window_icons.hpp"

namespace tolvane::shell {

GdkPixbuf* pixbuf_from(const app::RgbaImage& image) {
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                  image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

void set_window_icons(GtkWindow* window) {
    GList* icons = nullptr;
    for (int size : kIconSizes)
        icons = g_list_append(icons, pixbuf_from(app::draw_application_icon(size)));
    gtk_window_set_default_icon_list(icons);
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
}

} // namespace tolvane::shell
