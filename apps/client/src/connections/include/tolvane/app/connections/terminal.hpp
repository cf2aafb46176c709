#pragma once

#include "tolvane/app/core/commands.hpp"
#include "tolvane/connection_core/session/session.hpp"

namespace tolvane::app {
class Connections;
}

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::app {

// The reply of "session_events" while it is still events: the page's bridge writes them in its own form
// straight from their bytes, every other caller gets terminal::to_json.
struct TerminalEvents {
    std::vector<connection_core::session::Event> events;
};

// The page reads the events as the command's JSON form of them.
template <> struct commands::Reply<TerminalEvents> {
    using Page = std::vector<connection_core::session::Event>;
    static Outcome outcome(TerminalEvents events) {
        return Outcome::terminal(std::make_shared<const TerminalEvents>(std::move(events)));
    }
};

} // namespace tolvane::app

// What the terminal commands ask of one live session: they hand commands to its terminal task and take its
// events through the session's own calls, and ask the server's file access for the directory.
namespace tolvane::app::terminal {

namespace session = connection_core::session;

inline constexpr std::chrono::milliseconds kPollWait{500};
inline constexpr std::chrono::seconds kQueueWait{2};

// "session_events" up to its reply: the slot's lookup (with its refusals), the page's drawing rate noted
// (bytes a second, when it says), then the long poll: up to 8 events, waiting at most 500 ms for the
// first. Once the terminal has ended, every poll gives one closed event with the exit status the session
// recorded.
Awaitable<std::vector<session::Event>> poll(std::shared_ptr<Connections> connections, std::string id,
                                            std::optional<std::uint32_t> drawing_rate = {});

// "Session is closed", "Terminal input exceeds limit" (over 8192 bytes), "Terminal input queue is full".
Awaitable<void> input(std::shared_ptr<session::Session> session, std::vector<unsigned char> bytes);

// "Invalid terminal size" (checked before anything else), "Session is closed", "Resize queue is full".
Awaitable<void> resize(std::shared_ptr<session::Session> session, std::uint32_t columns, std::uint32_t rows);

// The remote shell's current directory; nullopt whenever it is not known. "Session is closed".
Awaitable<std::optional<std::string>> current_directory(std::shared_ptr<session::Session> session);

// JSON array of the events.
std::string to_json(const std::vector<session::Event>& events);

} // namespace tolvane::app::terminal
