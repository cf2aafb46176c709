// The keepalive's schedule on a virtual clock: when probes go out and when the connection ends.
#include "session/keepalive.hpp"

#include <gtest/gtest.h>
#include <vector>

using namespace tolvane::connection_core::session;
using namespace std::chrono_literals;
using Step = KeepaliveSchedule::Step;
using Clock = KeepaliveSchedule::Clock;

namespace {

// What happened, in seconds from the start, when the schedule is followed to its end (or to `until`).
struct Outcome {
    std::vector<double> probes;
    double end = -1;
};

struct Traffic {
    double at;
    bool from_server; // else ours
};

Outcome follow(const ClientConfig& config, std::vector<Traffic> traffic, double until = 1000) {
    const Clock::time_point start{};
    auto seconds = [&](Clock::time_point t) {
        return std::chrono::duration<double>(t - start).count();
    };
    auto at = [&](double s) {
        return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    KeepaliveSchedule schedule(config, start);
    Outcome out;
    std::size_t next_traffic = 0;
    for (;;) {
        Clock::time_point wake = schedule.next();
        // Traffic that comes before the wake-up is noted first, as the connection would.
        while (next_traffic < traffic.size() && at(traffic[next_traffic].at) <= wake) {
            const Traffic& t = traffic[next_traffic++];
            t.from_server ? schedule.heard(at(t.at)) : schedule.sent(at(t.at));
            wake = schedule.next();
        }
        if (seconds(wake) > until)
            return out;
        switch (schedule.look(wake)) {
        case Step::Wait:
            break;
        case Step::Probe:
            out.probes.push_back(seconds(wake));
            break;
        case Step::End:
            out.end = seconds(wake);
            return out;
        }
    }
}

ClientConfig standard() {
    return client_config();
}

} // namespace

TEST(KeepaliveSchedule, FrozenServerEndsExactlyOneInactivityLimitAfterItsLastData) {
    struct Case {
        const char* what;
        std::vector<Traffic> traffic;
        std::vector<double> probes;
        double end;
    };
    const std::vector<Case> cases = {
        {"silent from the start", {}, {30, 60, 90}, 120},
        {"last data between two intervals", {{45.5, true}}, {30, 75.5, 105.5, 135.5}, 165.5},
        {"data resets the count", {{50, true}, {100, true}}, {30, 80, 130, 160, 190}, 220},
        // Our own keystrokes to a frozen server do not keep it: the probes still go unanswered.
        {"we keep sending", {{10, false}, {40, false}, {70, false}, {100, false}}, {30, 60, 90}, 120},
    };
    for (const Case& c : cases) {
        Outcome out = follow(standard(), c.traffic);
        EXPECT_EQ(out.probes, c.probes) << c.what;
        EXPECT_DOUBLE_EQ(out.end, c.end) << c.what;
    }
}

TEST(KeepaliveSchedule, ProbesAreNoTrafficForTheInactivityLimit) {
    ClientConfig config = standard();
    config.keepalive_interval = 1s;
    config.keepalive_max_unanswered = 1'000'000;
    config.inactivity_limit = 10s;
    Outcome out = follow(config, {{3, false}});
    EXPECT_DOUBLE_EQ(out.end, 13);
    EXPECT_EQ(out.probes.size(), 12u); // every silent second, up to the end
}

TEST(KeepaliveSchedule, AServerThatKeepsTalkingIsNeverProbedNorEnded) {
    std::vector<Traffic> traffic;
    for (double t = 20; t < 1000; t += 29)
        traffic.push_back({t, true});
    Outcome out = follow(standard(), traffic, 990);
    EXPECT_TRUE(out.probes.empty());
    EXPECT_LT(out.end, 0);
}

TEST(KeepaliveSchedule, ALateWakeUpStillLeavesEachProbeAnInterval) {
    KeepaliveSchedule schedule(standard(), Clock::time_point{});
    const Clock::time_point late = Clock::time_point{} + 100s;
    EXPECT_EQ(schedule.look(late), Step::Probe);
    EXPECT_EQ(schedule.next(), late + 20s); // the inactivity limit comes before the next interval
    EXPECT_EQ(schedule.look(late + 1s), Step::Wait);
}

TEST(KeepaliveSchedule, AProbeThatCannotGoOutIsNotCountedAsUnanswered) {
    // Another global request holds the turn through three intervals of silence: no probe goes out, so
    // none goes unanswered, and once the turn is free the server still gets its three probes.
    ClientConfig config = standard();
    config.keepalive_interval = 30s;
    config.keepalive_max_unanswered = 3;
    config.inactivity_limit = 1000s;
    KeepaliveSchedule schedule(config, Clock::time_point{});
    auto at = [](int seconds) {
        return Clock::time_point{} + std::chrono::seconds(seconds);
    };
    for (int busy : {30, 60, 90}) {
        EXPECT_EQ(schedule.look(at(busy), false), Step::Wait) << busy;
        EXPECT_EQ(schedule.next(), at(busy + 30)) << busy;
    }
    EXPECT_EQ(schedule.look(at(100), true), Step::Wait); // the withheld probe's interval
    for (int probe : {120, 150, 180})
        EXPECT_EQ(schedule.look(at(probe)), Step::Probe) << probe;
    EXPECT_EQ(schedule.look(at(210)), Step::End);
}
