/*
 * Checks how terminal_window() sizes the window from the page's drawing rate and the round trip,
 * and where it falls back to the floor or stops at the upper bound.
 */
#include "tolvane/connection_core/session/terminal.hpp"

#include <gtest/gtest.h>

using namespace tolvane::connection_core::session;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kFloor = 256 * 1024;

struct Case {
    const char* name;
    std::optional<std::uint32_t> rate;
    std::optional<std::chrono::steady_clock::duration> round_trip;
    std::uint32_t floor;
    std::uint32_t expected;
};

} // namespace

TEST(TerminalWindow, FollowsTheDrawingRateOverTheRoundTripWithinItsBounds) {
    // The third row gives the formula: 7'600'000 * 0.08 s is 608'000, and four thirds of that, cut
    // to a whole number, is 810'666. The slow page gets 192'000, below the floor of 262'144.
    const Case cases[] = {
        {"nothing said by the page", std::nullopt, 80ms, kFloor, kFloor},
        {"no round trip measured yet", 7'600'000, std::nullopt, kFloor, kFloor},
        {"a fast page over 80 ms", 7'600'000, 80ms, kFloor, 810'666},
        {"a slow page over 80 ms fits the floor", 1'800'000, 80ms, kFloor, kFloor},
        {"a fast page on loopback", 7'600'000, 200us, kFloor, kFloor},
        {"never past the most", 100'000'000, 100ms, kFloor, kTerminalWindowMost},
        {"never below a floor above the most", 100'000'000, 100ms, 4 * kTerminalWindowMost,
         4 * kTerminalWindowMost},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminal_window(c.floor, c.rate, c.round_trip), c.expected) << c.name;
}
