/*
 * Starts an application on an empty directory and checks its first status and default preferences,
 * and that reading them leaves no file behind.
 */
#include "../app_fixture.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;

TEST(Startup, FreshDataDirectoryReportsNoVault) {
    test::TempDir dir;
    test::Harness h(dir.path());
    EXPECT_EQ(h.ok("startup_status"),
              R"({"vaultExists":false,"locked":true,"fixtureMode":false,"fixtureKind":null})");
    EXPECT_EQ(h.ok("workspace_preferences"), R"({"autoLockMinutes":15,"disconnectOnLock":false})");
    EXPECT_TRUE(test::entries(dir.path()).empty());
}
