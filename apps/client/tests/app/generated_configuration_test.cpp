/*
 * Checks the values built into the application: its generated configuration, the embedded icons
 * and the version parser. The configuration is compared with fixed literals and with the
 * application's own constants, so a deliberate change of a window size or policy must be repeated
 * here. The icons are checked from their raw PNG header bytes, using the two small helpers below,
 * without decoding the image.
 */
#include "tolvane/app/application.hpp"
#include "tolvane/app/core/generated_configuration.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <vector>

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
    EXPECT_EQ(c.default_icon.size, 512);
}

TEST(GeneratedConfiguration, PoliciesCarryNoPlainHttpOriginOutsideDevelopment) {
    GeneratedConfiguration c = build_generated_configuration();
    EXPECT_EQ(c.production_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
              "connect-src ipc:");
    EXPECT_EQ(c.production_policy.find("http:"), std::string::npos);
    // Only the end is compared: the development policy adds the local HTTP and WebSocket origins
    // to the production policy's ipc: source.
    EXPECT_TRUE(c.development_policy.ends_with("connect-src ipc: http://127.0.0.1:1420 ws://127.0.0.1:1420"));
}

std::string text_of(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::uint32_t big_endian(std::span<const std::uint8_t> bytes) {
    // Each high byte is widened before its shift, since a plain uint8_t would be promoted to a
    // signed int. The bytes 0, 0, 2, 0 give 2 << 8 = 512.
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           bytes[3];
}

// Each embedded icon is a PNG file of its own size, 8-bit RGBA (its header says so), and the window's default
// is the largest.
TEST(GeneratedConfiguration, TheIconIsAPngFileAtEverySize) {
    std::vector<int> sizes;
    for (const IconFile& icon : application_icons()) {
        sizes.push_back(icon.size);
        // 33 bytes are the 8-byte signature plus the whole IHDR chunk (4 length, 4 type, 13 data,
        // 4 checksum). ASSERT leaves the test here, before the fixed offsets below could run past
        // a shorter span.
        ASSERT_GT(icon.png.size(), 33u) << icon.size;
        // The explicit length 16 is needed because the literal contains zero bytes, at the first
        // of which a plain conversion would stop.
        EXPECT_EQ(text_of(icon.png.subspan(0, 16)), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
        // Width is at offset 16 and height at 20; both must equal the declared size, so the icons
        // are square.
        EXPECT_EQ(big_endian(icon.png.subspan(16, 4)), static_cast<std::uint32_t>(icon.size));
        EXPECT_EQ(big_endian(icon.png.subspan(20, 4)), static_cast<std::uint32_t>(icon.size));
        EXPECT_EQ(icon.png[24], 8) << "bits per channel";
        EXPECT_EQ(icon.png[25], 6) << "colour type RGBA";
    }
    // The order counts as well as the set: back() below relies on the largest icon being last.
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256, 512}));
    IconFile window = build_generated_configuration().default_icon;
    EXPECT_EQ(window.size, 512);
    // Compares addresses, not contents: the window icon must refer to the embedded bytes
    // themselves, not to a copy.
    EXPECT_EQ(window.png.data(), application_icons().back().png.data());
}

TEST(GeneratedConfiguration, VersionsParseStrictly) {
    EXPECT_EQ(parse_semantic_version("12.0.3").text(), "12.0.3");
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "-1.2.3", "1.2.3 "})
        EXPECT_THROW(parse_semantic_version(bad), Error) << bad;
}

} // namespace
} // namespace tolvane::app
