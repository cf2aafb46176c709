#pragma once

#include "options.hpp"

#include <filesystem>

// Whether this machine has a GPU that WebKit's accelerated drawing could use, and how the web view draws.
namespace tolvane::shell {

// True when `dri` (the kernel's DRM device folder) holds a render node ("renderD128" and so on). Without
// one, OpenGL is Mesa's software rasterizer, and WebKit's GL compositing through it makes every frame
// several times slower than WebKit's own CPU drawing: under Xvfb the first frame alone took 300-1200 ms.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

struct Drawing {
    bool composited = false;   // the page composited through OpenGL, else WebKit's CPU path
    bool paints_on_cpu = true; // the layers painted on the CPU (always so when not composited)
};

// Without a GPU the page draws on the CPU, unless a test build asks otherwise or a WebDriver session
// drives it: the engine's screenshots (2.50) can wait forever on a view drawn on the CPU. Composited on
// Mesa's software OpenGL, the layers are painted on the CPU all the same: llvmpipe (Mesa 22.3) flushing a
// texture reads every GL context of the process, unguarded, and WebKit's painting threads each keep one,
// so its compositor thread now and then crashed the web process in the middle of a run.
Drawing choose_drawing(const Options& options, bool gpu);

} // namespace tolvane::shell
