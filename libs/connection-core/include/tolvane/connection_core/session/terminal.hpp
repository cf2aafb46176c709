#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// {"kind":"output","bytes":[..],"sequence":n}, {"kind":"closed","exitStatus":n|null} or
// {"kind":"failure","message":"..."}.
std::string to_json(const Event& event);

} // namespace tolvane::connection_core::session
