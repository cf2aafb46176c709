/*
 * Limits the configured window sizes to the monitor's work area before GTK gets them.
 * `apply_window_sizes` picks a monitor, reads its work area and lets `fit_window_sizes` do the
 * arithmetic; without a usable area the configured sizes stand.
 */
#include "window_size.hpp"

#include <algorithm>

namespace tolvane::shell {

// Width and height are limited separately: a 360 × 520 minimum in a 1280 × 500 area becomes 360 ×
// 500. A minimum no larger than the initial size stays so after fitting.
WindowSizes fit_window_sizes(const app::WindowSpec& spec, int area_width, int area_height) {
    return WindowSizes{.width = std::min(spec.width, area_width),
                       .height = std::min(spec.height, area_height),
                       .min_width = std::min(spec.min_width, area_width),
                       .min_height = std::min(spec.min_height, area_height)};
}

namespace {

// The monitor the window opens on: the primary one, else the first.
GdkMonitor* opening_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return nullptr;
    // Some displays name no primary monitor, Wayland ones among them, hence the fallback to
    // monitor 0.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    return monitor != nullptr || gdk_display_get_n_monitors(display) == 0
               ? monitor
               : gdk_display_get_monitor(display, 0);
}

} // namespace

void apply_window_sizes(GtkWindow* window, const app::WindowSpec& spec) {
    WindowSizes sizes{spec.width, spec.height, spec.min_width, spec.min_height};
    if (GdkMonitor* monitor = opening_monitor()) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area); // in points, like the sizes
        // An empty area would shrink the sizes to 0.
        if (area.width > 0 && area.height > 0)
            sizes = fit_window_sizes(spec, area.width, area.height);
    }
    gtk_window_set_default_size(window, sizes.width, sizes.height);
    GdkGeometry hints{};
    hints.min_width = sizes.min_width;
    hints.min_height = sizes.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

} // namespace tolvane::shell
