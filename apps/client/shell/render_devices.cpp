/*
 * Looks for a GPU render node and picks the drawing path from that and the options.
 */
#include "render_devices.hpp"

#include <string>
#include <system_error>

namespace tolvane::shell {

bool has_gpu_render_node(const std::filesystem::path& dri) {
    std::error_code error;
    // A missing or unreadable folder sets the error code instead of throwing, so it counts as no
    // GPU.
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with("renderD"))
            return true;
    }
    return false;
}

Drawing choose_drawing(const Options& options, bool gpu) {
    const bool composited = options.composited.value_or(options.automation || gpu);
    return {composited, composited ? !gpu : true};
}

} // namespace tolvane::shell
