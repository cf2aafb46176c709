#include "tolvane/app/application.hpp"
#include "tolvane/app/core/generated_configuration.hpp"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

TEST(GeneratedConfiguration, CarriesTheApplicationsFixedValues) {
    GeneratedConfiguration c = build_generated_configuration();
    EXPECT_EQ(c.product_name, "Tolvane SSH");
    EXPECT_EQ(c.version.text(), "0.1.0");
    EXPECT_EQ(c.identifier, "app.tolvane.ssh");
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

TEST(GeneratedConfiguration, VersionsParseStrictly) {
    EXPECT_EQ(parse_semantic_version("12.0.3").text(), "12.0.3");
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "-1.2.3", "1.2.3 "})
        EXPECT_THROW(parse_semantic_version(bad), Error) << bad;
}

} // namespace
} // namespace tolvane::app
