// The "sync" action at the command boundary: it reaches the sync cycle (which refuses before any request
// when the state does not allow one) and raises the sync marker once per run.
#include "configured_sync.hpp"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

class sync_cycle_commands : public test::ConfiguredSync {};

TEST_F(sync_cycle_commands, TheSyncKindRunsTheCycleAndRaisesTheMarker) {
    const std::string before = h.ok("sync_status");
    const std::uint64_t start = marker();
    // Other keys beside a kind without payload are ignored.
    EXPECT_EQ(h.err("sync_action", R"({"action":{"kind":"sync","extra":1}})"), "Sign in first");
    EXPECT_EQ(marker(), start + 1);
    EXPECT_EQ(h.ok("sync_status"), before); // refused before anything was saved
    h.ok("sync_action", R"({"action":{"kind":"pause","paused":true}})");
    EXPECT_EQ(h.err("sync_action", R"({"action":{"kind":"sync"}})"), "Sync is paused");
    EXPECT_EQ(marker(), start + 3);
    EXPECT_EQ(h.err("sync_action", R"({"action":{"kind":"Sync"}})").find("unknown variant `Sync`"),
              std::string("invalid args `action` for command `sync_action`: ").size());
    EXPECT_EQ(marker(), start + 3);
}

} // namespace
} // namespace tolvane::app
