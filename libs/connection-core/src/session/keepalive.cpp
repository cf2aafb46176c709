#include "keepalive.hpp"

#include <algorithm>

namespace tolvane::connection_core::session {

KeepaliveSchedule::KeepaliveSchedule(const ClientConfig& config, Clock::time_point start)
    : interval_(config.keepalive_interval)
    , inactivity_limit_(config.inactivity_limit)
    , max_unanswered_(config.keepalive_max_unanswered)
    , heard_(start)
    , last_probe_(start)
    , active_(start) {}

void KeepaliveSchedule::heard(Clock::time_point at) {
    if (at > heard_) {
        heard_ = at;
        probes_ = 0;
    }
    active_ = std::max(active_, at);
}

void KeepaliveSchedule::sent(Clock::time_point at) {
    active_ = std::max(active_, at);
}

// Each probe waits a whole interval after the one before, so a late wake-up (a busy or suspended machine)
// still gives the server its intervals to answer instead of firing every overdue probe at once.
KeepaliveSchedule::Clock::time_point KeepaliveSchedule::next() const {
    const Clock::time_point silence_from = probes_ == 0 ? heard_ : last_probe_;
    return std::min(std::max(silence_from + interval_, withheld_), active_ + inactivity_limit_);
}

KeepaliveSchedule::Step KeepaliveSchedule::look(Clock::time_point now, bool can_probe) {
    if (now - active_ >= inactivity_limit_)
        return Step::End;
    const Clock::time_point silence_from = probes_ == 0 ? heard_ : last_probe_;
    if (now - silence_from < interval_ || now < withheld_)
        return Step::Wait;
    if (probes_ >= max_unanswered_)
        return Step::End;
    if (!can_probe) {
        withheld_ = now + interval_;
        return Step::Wait;
    }
    ++probes_;
    last_probe_ = now;
    return Step::Probe;
}

} // namespace tolvane::connection_core::session
