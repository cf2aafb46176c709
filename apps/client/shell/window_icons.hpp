#pragma once

#include <gtk/gtk.h>

// The application's icon at the sizes desktops ask for. One 512 × 512 icon alone is more than GTK 3 puts
// into an X11 window's icon property, which then has none; taskbars and window switchers pick from these.
namespace tolvane::shell {

inline constexpr int kLargestWindowIcon = 256;

// The embedded icon at every size up to kLargestWindowIcon for `window` and as every later window's default.
void set_window_icons(GtkWindow* window);

} // namespace tolvane::shell
