#include "tolvane/app/application.hpp"
#include "tolvane/app/core/generated_configuration.hpp"

#include <cstdint>
#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

TEST(GeneratedConfiguration, CarriesTheApplicationsFixedValues) {
    GeneratedConfiguration c = build_generated_configuration();
    EXPECT_EQ(c.product_name, "Tolvane SSH");
    EXPECT_EQ(c.version.text(), kVersionText);
    EXPECT_EQ(c.identifier, kApplicationId);
    EXPECT_EQ(c.package.package_name, "pellmora-app");
    EXPECT_EQ(c.main_window.label, "main");
    EXPECT_EQ(c.main_window.title, "Tolvane SSH");
    EXPECT_EQ(std::pair(c.main_window.width, c.main_window.height), std::pair(1320, 840));
    EXPECT_EQ(std::pair(c.main_window.min_width, c.main_window.min_height), std::pair(360, 520));
    EXPECT_TRUE(c.plugin_sections.empty());
    EXPECT_EQ(c.plugin_section("updater"), nullptr);
    EXPECT_EQ(c.grants.size(), 5u);
    EXPECT_EQ(c.default_icon.pixels.size(), 512u * 512u * 4u);
}

TEST(GeneratedConfiguration, PoliciesCarryNoPlainHttpOriginOutsideDevelopment) {
    GeneratedConfiguration c = build_generated_configuration();
    EXPECT_EQ(c.production_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
              "connect-src ipc:");
    EXPECT_EQ(c.production_policy.find("http:"), std::string::npos);
    EXPECT_TRUE(c.development_policy.ends_with("connect-src ipc: http://127.0.0.1:1420 ws://127.0.0.1:1420"));
}

// FNV-1a of the pixels: the artwork at each size the shell gives the window, and the record's own.
std::uint64_t pixels_digest(const RgbaImage& image) {
    std::uint64_t digest = 0xcbf29ce484222325ull;
    for (std::uint8_t byte : image.pixels)
        digest = (digest ^ byte) * 0x100000001b3ull;
    return digest;
}

TEST(GeneratedConfiguration, TheIconIsTheSameArtworkAtEverySize) {
    const std::pair<int, std::uint64_t> expected[] = {
        {16, 0x9e0d41d636b08d6cull},  {24, 0xa826cbdefe4c4c73ull},  {32, 0x1164dacb59e12846ull},
        {48, 0x6d9eb975610b062full},  {64, 0x1b9d567539f0b192ull},  {128, 0xb8e75c9ca5fa162dull},
        {256, 0x3a0d85157a7aedd1ull}, {512, 0xb9434a65f7159391ull},
    };
    for (auto [size, digest] : expected) {
        RgbaImage icon = draw_application_icon(size);
        EXPECT_EQ(std::pair(icon.width, icon.height), std::pair(size, size));
        EXPECT_EQ(pixels_digest(icon), digest) << size;
    }
    EXPECT_EQ(pixels_digest(build_generated_configuration().default_icon), 0xb9434a65f7159391ull);
}

TEST(GeneratedConfiguration, VersionsParseStrictly) {
    EXPECT_EQ(parse_semantic_version("12.0.3").text(), "12.0.3");
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "-1.2.3", "1.2.3 "})
        EXPECT_THROW(parse_semantic_version(bad), Error) << bad;
}

} // namespace
} // namespace tolvane::app
