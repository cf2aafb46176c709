#pragma once

#include "tolvane/common/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tolvane::connection_core::session {

// Accepts each of `columns` and `rows` from 1 to 1000, else throws "Invalid terminal size".
void dimensions(std::uint32_t columns, std::uint32_t rows);

inline constexpr std::size_t kMaxInputBytes = 8192;    // per input command, checked by the sender
inline constexpr std::size_t kOutputPieceBytes = 8192; // per output event
inline constexpr std::size_t kCommandQueueSize = 16;
inline constexpr std::size_t kEventQueueSize = 8;

struct InputCommand {
    std::vector<unsigned char> bytes;
};
struct ResizeCommand {
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
};
// A message from the command side to the terminal task.
using Command = std::variant<InputCommand, ResizeCommand>;

// A message from the terminal task to the interface.
struct Event {
    enum class Kind { output, closed, failure };
    Kind kind = Kind::output;
    std::vector<unsigned char> bytes;         // output
    std::uint64_t sequence = 0;               // output
    std::optional<std::uint32_t> exit_status; // closed
    std::string message;                      // failure

    static Event output(std::vector<unsigned char> bytes, std::uint64_t sequence);
    static Event closed(std::optional<std::uint32_t> exit_status);
    static Event failure(std::string message);

    bool operator==(const Event&) const = default;
};

// The terminal channel's receive window. After Ctrl+C everything it let the server send must still be
// drawn, so it stays at `floor` unless the link's round trip would then hold the page below the rate it
// draws at: the window a link needs to carry `drawing_rate` (bytes a second) over `round_trip`, with room
// for libssh granting it back only once half is used, up to kTerminalWindowMost.
inline constexpr std::uint32_t kTerminalWindowMost = 2 * 1024 * 1024;
std::uint32_t terminal_window(std::uint32_t floor, std::optional<std::uint32_t> drawing_rate,
                              std::optional<std::chrono::steady_clock::duration> round_trip);

std::string to_json(const Event& event);
json::PageRecord page_record(std::type_identity<Event>);

} // namespace tolvane::connection_core::session
