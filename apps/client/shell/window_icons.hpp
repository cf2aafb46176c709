#pragma once

#include "tolvane/app/generated_configuration.hpp"

#include <array>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

// The application's icon at the sizes desktops ask for. One 512 × 512 icon alone is more than GTK 3 puts
// into an X11 window's icon property, which then has none; taskbars and window switchers pick from these.
namespace tolvane::shell {

inline constexpr std::array kIconSizes{16, 24, 32, 48, 64, 128, 256};

// A new pixbuf holding a copy of `image`.
GdkPixbuf* pixbuf_from(const app::RgbaImage& image);

// The icon at every size of kIconSizes for `window` and as every later window's default.
void set_window_icons(GtkWindow* window);

} // namespace tolvane::shell
