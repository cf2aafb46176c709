/*
 * Checks the two decisions behind how the shell draws: whether a folder of device names holds a
 * render node, and which drawing mode follows from that answer and the options. Both tests loop
 * over a table of named cases and print the case's name on a mismatch. The first builds folders on
 * disk, while the second passes plain values and so needs neither a GPU nor a display.
 */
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
    // `root` is a child of the temporary folder, so a case can leave it missing while its parent
    // stays.
    const tolvane::testing::TempDir made("tolvane-dri-");
    const fs::path root = made.path() / "dri";
    for (const Case& c : cases) {
        // Without this, the renderD128 of the third case would let the fourth pass even if
        // renderD129 were not recognised.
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

TEST(RenderDevices, DrawingFollowsTheGpuTheDriverAndWhatATestBuildAsks) {
    struct Choice {
        const char* name;
        Options options;
        bool gpu;
        Drawing expected;
    };
    Options driven;
    driven.automation = true;
    // Leaving `composited` alone and setting it to false are different requests: without a GPU,
    // `driven` is expected to composite and `driven_on_cpu` is not.
    Options driven_on_cpu = driven;
    driven_on_cpu.composited = false;
    Options asked_composited;
    asked_composited.composited = true;
    const std::vector<Choice> choices{
        {"a user without a GPU: the CPU path", {}, false, {false, true}},
        {"a user with a GPU: composited, painted through OpenGL", {}, true, {true, false}},
        {"WebDriver without a GPU: composited, painted on the CPU", driven, false, {true, true}},
        {"WebDriver with a GPU", driven, true, {true, false}},
        {"WebDriver asked for the CPU path", driven_on_cpu, false, {false, true}},
        {"a test build asking for compositing without a GPU", asked_composited, false, {true, true}},
    };
    for (const Choice& c : choices) {
        const Drawing drawing = choose_drawing(c.options, c.gpu);
        EXPECT_EQ(drawing.composited, c.expected.composited) << c.name;
        EXPECT_EQ(drawing.paints_on_cpu, c.expected.paints_on_cpu) << c.name;
    }
}

} // namespace
} // namespace tolvane::shell
