/*
 * Decides when the next sync run is due from times the caller passes in: ready notices a changed
 * marker or revision, finish sets the delay after a run, and suspend only ever moves the due time
 * later.
 */
#include "tolvane/sync_client/schedule.hpp"

#include <algorithm>
#include <limits>

namespace tolvane::sync_client {

bool Schedule::ready(Duration now, std::uint64_t marker, std::uint64_t revision) {
    const Seen seen{marker, revision};
    if (last_ != seen) {
        const bool new_marker = !last_ || last_->marker != marker;
        last_ = seen;
        if (new_marker) {
            failures_ = 0;
            stopped_ = false;
            due_ = now + debounce;
        } else if (failures_ == 0) {
            // A vault change pulls the next run to 2 s from now, but never shortens a back-off.
            due_ = now + debounce;
        }
    }
    return !stopped_ && now >= due_;
}

void Schedule::finish(Duration now, std::uint64_t marker, std::uint64_t revision, bool ok, bool stop) {
    last_ = Seen{marker, revision};
    stopped_ = stop;
    Duration delay = after_success;
    if (ok) {
        failures_ = 0;
    } else {
        const auto doublings = std::min<std::uint32_t>(failures_, 5);
        // The wait is first_backoff times 1, 2, 4, 8, 16 and then 32, cut off at longest_backoff.
        // Capping the shift at 5 keeps it from overflowing as failures mount.
        delay = std::min(first_backoff * (1 << doublings), longest_backoff);
        if (failures_ < std::numeric_limits<std::uint32_t>::max())
            ++failures_;
    }
    due_ = now + delay;
}

void Schedule::suspend(Duration now) {
    due_ = std::max(due_, now + debounce);
}

} // namespace tolvane::sync_client
