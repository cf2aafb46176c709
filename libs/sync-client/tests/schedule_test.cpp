/*
 * Drives Schedule with hand-picked times instead of a clock: ready takes the time, marker and
 * revision and says whether a run may start, and finish records how the run ended, which sets the
 * next due time. Checks change state, since one that sees a new revision or marker can move the
 * due time, so the order of calls matters.
 */
#include "tolvane/sync_client/schedule.hpp"

#include <gtest/gtest.h>
#include <vector>

using tolvane::sync_client::Schedule;
using namespace std::chrono_literals;

namespace {

// The first check that sees an eligible state at `at` with marker 1, revision 1.
Schedule armed_at(Schedule::Duration at) {
    Schedule s;
    EXPECT_FALSE(s.ready(at, 1, 1));
    return s;
}

} // namespace

TEST(Schedule, TheFirstRunComesTwoSecondsAfterTheFirstEligibleCheck) {
    Schedule s = armed_at(5s);
    EXPECT_FALSE(s.ready(6s, 1, 1));
    EXPECT_FALSE(s.ready(6999ms, 1, 1));
    EXPECT_TRUE(s.ready(7s, 1, 1));
}

TEST(Schedule, FailuresBackOffTenTwentyFortyEightyOneSixtyThenThreeHundred) {
    Schedule s = armed_at(0s);
    Schedule::Duration now = 2s;
    std::vector<long> waits;
    for (int run = 0; run < 8; ++run) {
        ASSERT_TRUE(s.ready(now, 1, 1));
        s.finish(now, 1, 1, false, false);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(s.due() - now).count());
        now = s.due();
    }
    // Each wait doubles from 10 s; after 160 s the next would be 320 s, so the cap of 300 s holds
    // from the sixth failure on.
    EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 160, 300, 300, 300}));
    s.finish(now, 1, 1, true, false);
    EXPECT_EQ(s.due() - now, 30s);
    EXPECT_EQ(s.failures(), 0u);
    s.finish(s.due(), 1, 1, false, false);
    EXPECT_EQ(s.failures(), 1u);
}

TEST(Schedule, AVaultChangeAfterASuccessPullsTheRunToTwoSecondsAfterTheCheckThatSeesIt) {
    Schedule s = armed_at(0s);
    ASSERT_TRUE(s.ready(2s, 1, 1));
    s.finish(2s, 1, 2, true, false); // the run's own saves are recorded, so they re-arm nothing
    EXPECT_FALSE(s.ready(3s, 1, 2));
    EXPECT_EQ(s.due(), 32s);
    EXPECT_FALSE(s.ready(7s, 1, 3)); // edited 5 s after the run
    EXPECT_FALSE(s.ready(8s, 1, 3));
    EXPECT_TRUE(s.ready(9s, 1, 3));
}

TEST(Schedule, EditingEverySecondKeepsPostponingTheRun) {
    Schedule s = armed_at(0s);
    // The revision changes at each check, so the due time stays 2 s ahead; the last change, at 10
    // s, gives 12 s.
    for (int t = 1; t <= 10; ++t)
        EXPECT_FALSE(s.ready(std::chrono::seconds(t), 1, 1 + t));
    EXPECT_FALSE(s.ready(11s, 1, 11));
    EXPECT_TRUE(s.ready(12s, 1, 11));
}

TEST(Schedule, AVaultChangeNeverShortensABackOff) {
    Schedule s = armed_at(0s);
    ASSERT_TRUE(s.ready(2s, 1, 1));
    s.finish(2s, 1, 1, false, false);
    ASSERT_EQ(s.due(), 12s);
    // After a success this new revision would make the run due at 7 s; after a failure 12 s
    // stands.
    EXPECT_FALSE(s.ready(5s, 1, 2));
    EXPECT_EQ(s.due(), 12s);
    EXPECT_FALSE(s.ready(11s, 1, 2));
    EXPECT_TRUE(s.ready(12s, 1, 2));
}

TEST(Schedule, ARefusalStopsRunsUntilANewMarker) {
    Schedule s = armed_at(0s);
    ASSERT_TRUE(s.ready(2s, 1, 1));
    s.finish(2s, 1, 1, false, true);
    EXPECT_TRUE(s.stopped());
    // These times lie past the first back-off of 10 s and the longest of 300 s, so a refusal is no
    // mere long wait.
    for (auto t : {15s, 400s, 4000s})
        EXPECT_FALSE(s.ready(t, 1, 1));
    EXPECT_FALSE(s.ready(5000s, 1, 9)); // a vault change is not a user action
    EXPECT_FALSE(s.ready(5001s, 2, 9)); // a user sync action or a lock: a new marker, armed again
    EXPECT_FALSE(s.stopped());
    EXPECT_EQ(s.failures(), 0u);
    EXPECT_TRUE(s.ready(5003s, 2, 9));
}

TEST(Schedule, SuspendPushesTheDueTimeAtLeastTwoSecondsAheadAndNeverPullsItIn) {
    Schedule s = armed_at(0s);
    s.suspend(10s);
    EXPECT_EQ(s.due(), 12s);
    EXPECT_FALSE(s.ready(11s, 1, 1));
    EXPECT_TRUE(s.ready(12s, 1, 1));
    s.finish(12s, 1, 1, true, false);
    // 13 s plus 2 s is 15 s, earlier than the 42 s set by the success at 12 s, so the later time
    // stays.
    s.suspend(13s);
    EXPECT_EQ(s.due(), 42s);
}
