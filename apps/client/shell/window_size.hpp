#pragma once

#include "tolvane/app/generated_configuration.hpp"

#include <gtk/gtk.h>

// The window's initial and minimum sizes: the configured ones wherever they fit, never more than the
// monitor's work area (at 200 % scale the minimum of 360 × 520 points is taller than many screens).
namespace tolvane::shell {

struct WindowSizes {
    int width, height, min_width, min_height; // points
};

// `spec`'s sizes, each at most the work area's `area_width` × `area_height` (points).
WindowSizes fit_window_sizes(const app::WindowSpec& spec, int area_width, int area_height);

// Sets the default size and the minimum size of `window`, fitted to the primary monitor's work area.
void apply_window_sizes(GtkWindow* window, const app::WindowSpec& spec);

} // namespace tolvane::shell
