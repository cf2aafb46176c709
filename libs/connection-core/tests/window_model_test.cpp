// The receive window as libssh 0.10.6 keeps it, followed from outside: a wrong model would let a terminal
// hold more than a window after Ctrl+C, or take too little and wait on its own reads.
#include "tolvane/connection_core/session/client.hpp"

#include <gtest/gtest.h>

using tolvane::connection_core::session::detail::WindowModel;

namespace {

constexpr std::size_t kInitial = WindowModel::kInitial;
constexpr std::size_t kGrown = WindowModel::kGrown;
constexpr std::size_t kLow = WindowModel::kLow;

} // namespace

TEST(WindowModelTest, FollowsLibsshGrowingTheWindow) {
    struct Step {
        const char* what;
        std::size_t arrived; // packet bytes; 0 with read: a read instead of a packet
        std::size_t unread;  // after the packet's callback
        bool read;
        std::size_t window; // afterwards
    };
    const Step steps[] = {
        {"the first packet grows the initial window, whatever stays unread", 1000, 1000, false, kGrown},
        {"unread bytes count: window plus unread stays at the low mark", kGrown - kLow, kLow, false, kLow},
        {"a read with the window at the low mark grants nothing", 0, 0, true, kLow},
        {"one byte more and the packet would grow it, were it read", 1, kLow, false, kLow - 1},
        {"a read now grows it to a whole window", 0, 0, true, kGrown},
        {"a packet larger than the window leaves nothing", kGrown + 5, kGrown + 5, false, 0},
        {"all of it read: the window is whole again", 0, 0, true, kGrown},
    };
    WindowModel model;
    EXPECT_EQ(model.window(), kInitial);
    for (const auto& step : steps) {
        if (step.read) {
            model.after_read();
        } else {
            model.arrived(step.arrived);
            model.after_packet(step.unread);
        }
        EXPECT_EQ(model.window(), step.window) << step.what;
    }
}

TEST(WindowModelTest, TakesOnlyWhatLeavesTheWindowAsItIs) {
    struct Case {
        std::size_t window;
        std::size_t offered;
        std::size_t takeable;
    };
    const Case cases[] = {
        {kGrown, 32768, 32768},        // far above the low mark: everything
        {kLow, 32768, 32768},          // at the mark: taking all keeps window + unread there
        {kLow - 1000, 32768, 31768},   // 1000 must stay to keep the sum at the mark
        {0, kLow + 10, 10},            // no window left: the low mark's worth stays unread
        {0, kLow, 0},                  // exactly the mark: nothing can go
        {100, kLow - 200, kLow - 200}, // it grows whatever is taken: take all
    };
    for (const auto& c : cases) {
        WindowModel model;
        model.arrived(1000);
        model.after_packet(0); // the first packet grows it to a whole window
        model.arrived(kGrown - c.window);
        ASSERT_EQ(model.window(), c.window);
        EXPECT_EQ(model.takeable_without_growth(c.offered), c.takeable) << c.window << " " << c.offered;
        // Taking that much leaves the window where it was, unless growth could not be avoided.
        auto left = c.offered - c.takeable;
        model.after_packet(left);
        if (c.window + c.offered >= kLow) {
            EXPECT_EQ(model.window(), c.window);
        }
    }
}
