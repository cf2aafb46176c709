/*
 * Builds staging file names from a directory, a process id, a wall-clock moment and a counter, and
 * reads that clock.
 */
#include "staging_name.hpp"

#include "tolvane/common/error.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tolvane::connection_core::files {

std::string nanos_decimal(WallClock moment) {
    if (moment.seconds == 0)
        return std::to_string(moment.nanos);
    auto fraction = std::to_string(moment.nanos);
    // Digits are joined, not multiplied, so no integer can overflow: 12 s and 345 ns give
    // "12000000345". `nanos` must stay below 1,000,000,000, as a tenth digit would make the
    // padding length wrap around.
    return std::to_string(moment.seconds) + std::string(9 - fraction.size(), '0') + fraction;
}

std::string staging_name(std::string_view parent, std::uint64_t pid, WallClock moment,
                         std::uint64_t counter) {
    std::string out(parent);
    out += "/.ssh-client-edit-";
    out += std::to_string(pid);
    out += '-';
    out += nanos_decimal(moment);
    out += '-';
    out += std::to_string(counter);
    return out;
}

WallClock wall_clock() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        throw Error(std::strerror(errno));
    if (now.tv_sec < 0)
        throw Error("System clock is set before the Unix epoch");
    return {static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

} // namespace tolvane::connection_core::files
