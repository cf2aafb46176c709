#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::connection_core::files {

// The hidden staging file beside a target in `parent` (the target's path up to its last "/", empty for a
// file directly under the root): parent + "/.ssh-client-edit-" + pid + "-" + nanos + "-" + counter.
// A moment as whole seconds and nanoseconds since the Unix epoch; written as one decimal count of
// nanoseconds, which never overflows.
struct WallClock {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
};
std::string nanos_decimal(WallClock moment);

std::string staging_name(std::string_view parent, std::uint64_t pid, WallClock moment, std::uint64_t counter);

// Now; a clock set before the epoch fails.
WallClock wall_clock();

} // namespace tolvane::connection_core::files
