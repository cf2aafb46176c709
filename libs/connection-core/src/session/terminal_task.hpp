#pragma once

#include "client.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <memory>
#include <string>

namespace tolvane::connection_core::session {

// The one task that owns a session's terminal channel: it forwards commands, numbers the output, strips
// the directory marker, keeps runs of combining marks short, and when the terminal ends for any reason
// closes the whole session.
class TerminalTask {
public:
    static void start(std::shared_ptr<Session> session, std::shared_ptr<Client> client,
                      std::unique_ptr<Channel> channel, std::string marker_prefix);

    static void record_shell_pid(Session& session, std::uint32_t pid) noexcept {
        session.shell_pid_.store(pid, std::memory_order_release);
    }
    static void record_failure(Session& session, std::string message) {
        std::lock_guard lock(session.failure_mutex_);
        session.failure_ = std::move(message);
    }
    static void mark_closed(Session& session) noexcept { session.closed_.store(true); }
};

} // namespace tolvane::connection_core::session
