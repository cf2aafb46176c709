#pragma once

#include "tolvane/connection_core/session/config.hpp"

#include <chrono>

namespace tolvane::connection_core::session {

// When a connection's keepalive acts. Silence is counted from the last data the server sent: after each
// interval of it one probe goes out, and once `keepalive_max_unanswered` probes went unanswered the next
// interval ends the connection. Independently, `inactivity_limit` without traffic (our own probes do not
// count) ends it. Times come from the caller, so the rules hold whatever clock drives them.
class KeepaliveSchedule {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { Wait, Probe, End };

    KeepaliveSchedule(const ClientConfig& config, Clock::time_point start);

    // Data arrived from the server.
    void heard(Clock::time_point at);
    // We sent something other than a probe.
    void sent(Clock::time_point at);

    // When `look` has something to do next.
    Clock::time_point next() const;
    // What is due at `now`; a Probe is counted as sent. With `can_probe` false (another global request
    // holds the connection's turn, and its own bound covers a server gone silent) a due probe is neither
    // sent nor counted: the schedule waits an interval and looks again.
    Step look(Clock::time_point now, bool can_probe = true);

private:
    Clock::duration interval_;
    Clock::duration inactivity_limit_;
    unsigned max_unanswered_;
    Clock::time_point heard_;      // the server's last data
    Clock::time_point last_probe_; // meaningful while probes_ > 0
    Clock::time_point active_;     // the last traffic of either side, probes left out
    Clock::time_point withheld_;   // no probe before this (one was due but could not go out)
    unsigned probes_ = 0;          // sent since the server's last data
};

} // namespace tolvane::connection_core::session
