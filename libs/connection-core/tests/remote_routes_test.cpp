// Which requested server listener a forwarded channel belongs to, and what the routes take or refuse.
#include "session/client.hpp"
#include "tolvane/common/error.hpp"
#include "tunnels/routes.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::connection_core::tunnels;
using remote::Routes;
namespace ip = boost::asio::ip;

namespace {

struct Listener {
    const char* name;
    const char* address;
    std::uint16_t port;
};

// Requested listeners, each with a status of its own so the chosen one can be told.
struct Table {
    Routes routes;
    // Shares each status with its route, so a status stays readable here after the route is
    // removed.
    std::map<std::string, std::shared_ptr<Status>> statuses;

    // A failed add is reported as a test failure, so the listeners given here must have distinct
    // address and port pairs.
    explicit Table(const std::vector<Listener>& listeners) {
        for (auto& l : listeners) {
            auto status = std::make_shared<Status>();
            statuses[l.name] = status;
            EXPECT_TRUE(routes.add({ip::make_address(l.address), l.port}, Routes::route_for(status)));
        }
    }

    // Finds the route's name by comparing status pointers. "unknown" is kept apart from "none" so
    // that a route with a status foreign to this table cannot pass for no route.
    std::string chosen(const char* address, std::uint16_t port) const {
        auto route = routes.choose(ip::make_address(address), port);
        if (!route)
            return "none";
        for (auto& [name, status] : statuses)
            if (status == route->status)
                return name;
        return "unknown";
    }
};

} // namespace

TEST(RemoteRoutes, ChannelGoesToTheListenerItWasReportedFor) {
    struct Case {
        std::vector<Listener> listeners;
        const char* address;
        std::uint16_t port;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{{"any4", "0.0.0.0", 8080}}, "203.0.113.7", 8080, "any4"},
        {{{"any4", "0.0.0.0", 8080}}, "203.0.113.7", 8081, "none"},
        {{{"any6", "::", 8080}}, "203.0.113.7", 8080, "none"},
        {{{"any6", "::", 8080}}, "2001:db8::7", 8080, "any6"},
        {{{"any4", "0.0.0.0", 8080}}, "::ffff:203.0.113.7", 8080, "none"},
        {{{"exact", "127.0.0.1", 8080}, {"any4", "0.0.0.0", 8080}}, "127.0.0.1", 8080, "exact"},
        {{{"exact", "127.0.0.1", 8080}, {"any4", "0.0.0.0", 8080}}, "127.0.0.2", 8080, "any4"},
        {{{"exact", "127.0.0.1", 8080}}, "127.0.0.2", 8080, "none"},
        // A request for port 0 still waiting for its confirmation catches its own address or any.
        {{{"pending", "127.0.0.1", 0}}, "127.0.0.1", 40000, "pending"},
        {{{"pending", "127.0.0.1", 0}}, "127.0.0.2", 40000, "none"},
        {{{"pending-any", "0.0.0.0", 0}}, "10.1.2.3", 40000, "pending-any"},
        {{{"pending-any", "0.0.0.0", 0}}, "::1", 40000, "none"},
        {{{"pending", "127.0.0.1", 0}, {"fixed", "0.0.0.0", 40000}}, "127.0.0.1", 40000, "fixed"},
        {{}, "127.0.0.1", 22, "none"},
    };
    for (const auto& c : cases) {
        Table t(c.listeners);
        EXPECT_EQ(t.chosen(c.address, c.port), c.expected) << c.address << ":" << c.port;
    }
}

TEST(RemoteRoutes, KeysAreUniqueAndMoveOnlyToAFreeKey) {
    Table t({{"a", "127.0.0.1", 0}, {"b", "127.0.0.1", 5000}});
    // Address and port together form the key, so "b" on the same address does not clash with "a",
    // while a second request for port 0 there does.
    EXPECT_FALSE(
        t.routes.add({ip::make_address("127.0.0.1"), 0}, Routes::route_for(std::make_shared<Status>())));
    EXPECT_FALSE(t.routes.rekey({ip::make_address("127.0.0.1"), 0}, {ip::make_address("127.0.0.1"), 5000}))
        << "a server reusing an active listener's port must not take over its route";
    EXPECT_EQ(t.chosen("127.0.0.1", 5000), "b");
    // This move can succeed only because the refused one above left "a" under its port-0 key.
    EXPECT_TRUE(t.routes.rekey({ip::make_address("127.0.0.1"), 0}, {ip::make_address("127.0.0.1"), 6000}));
    EXPECT_EQ(t.chosen("127.0.0.1", 6000), "a");
    EXPECT_EQ(t.chosen("127.0.0.1", 7000), "none") << "the port-0 key is gone once confirmed";
    t.routes.remove({ip::make_address("127.0.0.1"), 6000});
    EXPECT_FALSE(t.routes.contains({ip::make_address("127.0.0.1"), 6000}));
}

TEST(RemoteRoutes, ReceiveQueuesCountedChannelsAndRefusesTheRest) {
    Table t({{"a", "127.0.0.1", 5000}});
    // The reference outlives the removal of the route below, because the table holds the status
    // too.
    auto& status = *t.statuses["a"];
    // More permits than the queue holds, so that the queue's own bound shows.
    tolvane::async::Semaphore permits(32);
    // Refused without a trace: an address that does not parse, a port beyond 16 bits, no route.
    t.routes.receive({}, "localhost", 5000, permits);
    // 70536 cut down to 16 bits would be 5000 and reach "a", so the range has to be checked before
    // the port is narrowed.
    t.routes.receive({}, "127.0.0.1", 65536 + 5000, permits);
    t.routes.receive({}, "127.0.0.1", 5001, permits);
    EXPECT_EQ(status.active.load(), 0u);
    EXPECT_EQ(permits.available(), 32u);
    EXPECT_FALSE(status.snapshot().last_error);
    // Queued channels count and hold a permit each; the queue takes 16.
    for (int i = 0; i < 17; ++i)
        t.routes.receive({}, "127.0.0.1", 5000, permits);
    // Seventeen were sent and sixteen queued. The refused one gives its permit back, which leaves
    // 32 - 16 = 16 free.
    EXPECT_EQ(status.active.load(), 16u);
    EXPECT_EQ(permits.available(), 16u);
    EXPECT_FALSE(status.snapshot().last_error) << "a full queue records nothing";
    // Removing the route refuses what waits and returns the permits.
    t.routes.remove({ip::make_address("127.0.0.1"), 5000});
    EXPECT_EQ(status.active.load(), 0u);
    EXPECT_EQ(permits.available(), 32u);
}

TEST(RemoteRoutes, NoFreePermitIsRecordedOnTheRoute) {
    Table t({{"a", "0.0.0.0", 5000}});
    tolvane::async::Semaphore permits(1);
    // Kept in a variable so that the only permit stays taken while receive runs.
    auto taken = permits.try_acquire();
    t.routes.receive({}, "192.0.2.1", 5000, permits);
    auto s = t.statuses["a"]->snapshot();
    EXPECT_EQ(s.last_error.value_or(""), "Sixteen forwarding connections are already active");
    EXPECT_EQ(s.active_connections, 0u);
}

TEST(RemoteRoutes, BindAddressMustBeAnIpAddress) {
    for (const char* good : {"127.0.0.1", "0.0.0.0", "::", "::1", "2001:db8::1", "::ffff:127.0.0.1"})
        EXPECT_NO_THROW(parse_bind_address(good)) << good;
    for (const char* bad : {"localhost", "", " 127.0.0.1", "127.0.0.1:22", "[::1]", "127.1", "fe80::1%lo",
                            "256.0.0.1", "example.com"}) {
        try {
            parse_bind_address(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Use an IP address for the server listener") << bad;
        }
    }
}
