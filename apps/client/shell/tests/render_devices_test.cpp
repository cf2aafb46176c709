#include "render_devices.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tolvane::shell {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    std::vector<std::string> entries; // empty: the folder does not exist
    bool gpu;
};

// A folder shaped like /dev/dri: regular files stand in for the device nodes, only their names count.
TEST(RenderDevices, OnlyARenderNodeCountsAsAGpu) {
    const std::vector<Case> cases{
        {"no DRM folder (a container, Xvfb on a server)", {}, false},
        {"display-only card without a render node", {"card0", "by-path"}, false},
        {"a GPU", {"card0", "renderD128"}, true},
        {"a second GPU only", {"by-path", "renderD129"}, true},
    };
    const tolvane::testing::TempDir made("tolvane-dri-");
    const fs::path root = made.path() / "dri";
    for (const Case& c : cases) {
        fs::remove_all(root);
        if (!c.entries.empty()) {
            fs::create_directories(root);
            for (const auto& name : c.entries)
                std::ofstream(root / name).put('\0');
        }
        EXPECT_EQ(has_gpu_render_node(root), c.gpu) << c.name;
    }
    fs::remove_all(root);
}

} // namespace
} // namespace tolvane::shell
