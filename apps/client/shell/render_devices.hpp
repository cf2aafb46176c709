#pragma once

#include <filesystem>

// Whether this machine has a GPU that WebKit's accelerated drawing could use.
namespace tolvane::shell {

// True when `dri` (the kernel's DRM device folder) holds a render node ("renderD128" and so on). Without
// one, OpenGL is Mesa's software rasterizer, and WebKit's GL compositing through it makes every frame
// several times slower than WebKit's own CPU drawing: under Xvfb the first frame alone took 300-1200 ms.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

} // namespace tolvane::shell
