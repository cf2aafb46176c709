#include "tolvane/connection_core/session/terminal.hpp"

#include <algorithm>

namespace tolvane::connection_core::session {

std::uint32_t terminal_window(std::uint32_t floor, std::optional<std::uint32_t> drawing_rate,
                              std::optional<std::chrono::steady_clock::duration> round_trip) {
    if (!drawing_rate || !round_trip || round_trip->count() <= 0)
        return floor;
    const double seconds = std::chrono::duration<double>(*round_trip).count();
    // With grants at half the window, a window carries about three quarters of itself each round trip.
    const double needed = double(*drawing_rate) * seconds * 4.0 / 3.0;
    const double most = std::max<double>(floor, kTerminalWindowMost);
    return static_cast<std::uint32_t>(std::clamp(needed, double(floor), most));
}

} // namespace tolvane::connection_core::session
