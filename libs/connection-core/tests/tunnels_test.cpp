// What a tunnel accepts as its destination, and its status as the tunnel rows show it.
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::connection_core;

// Each refused row breaks one rule while the rest of it stays acceptable: 253 and 254 bytes of
// host share port 1, so length alone decides between them.
TEST(TunnelDestination, HostAndPortRules) {
    struct Case {
        // The "bücher" literal is split after \xbc because a hex escape takes every hex digit that
        // follows, and the "c" of "cher" is one.
        std::string host;
        std::uint16_t port;
        bool valid;
    } cases[] = {
        {"db.internal", 5432, true},
        {std::string(253, 'a'), 1, true},
        {std::string(254, 'a'), 1, false},
        {"", 80, false},
        {"db.internal", 0, false},
        {"db internal", 80, false},
        {"db\tinternal", 80, false},
        {"db\x7f", 80, false},
        {"db\xc2\xa0x", 80, false},     // U+00A0
        {"db\xc2\x85x", 80, false},     // U+0085
        {"db\xe3\x80\x80x", 80, false}, // U+3000
        {"b\xc3\xbc"
         "cher.example",
         80, true},
        {"bad\xc3", 80, false}, // cut-off UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        if (c.valid) {
            EXPECT_NO_THROW(tunnels::check_destination(c.host, c.port));
        } else {
            try {
                tunnels::check_destination(c.host, c.port);
                // Reached only when nothing was thrown; it records a failure without throwing, so
                // the remaining rows still run.
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                // One sentence serves every refusal, so the host traced above is what identifies a
                // failing row.
                EXPECT_STREQ(e.what(), "Invalid tunnel destination");
            }
        }
    }
}

TEST(TunnelStatus, TheSnapshotCarriesTheLiveCountsAndTheLatestError) {
    tunnels::Status status;
    status.listening = true;
    status.active.store(2);
    const tunnels::TunnelStatus now = status.snapshot();
    EXPECT_TRUE(now.listening);
    EXPECT_EQ(now.active_connections, 2u);
    EXPECT_FALSE(now.last_error);
    // Two errors in a row show that the later one replaces the earlier.
    status.error("first");
    status.error("Sixteen forwarding connections are already active");
    EXPECT_EQ(status.snapshot().last_error, "Sixteen forwarding connections are already active");
}
