#pragma once

#include "cached_files.hpp"
#include "client.hpp"
#include "forwarded.hpp"
#include "queue.hpp"
#include "socket_guard.hpp"
#include "tolvane/common/async/guarded.hpp"
#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace tolvane::connection_core::session {

// The library's own way into a session: the connection handle, the SFTP cache, the forwarding limits and
// the remote routes are for its modules (and its tests), never for the application, which sees only the
// calls of session.hpp.
class SessionAccess {
public:
    explicit SessionAccess(Session& session) noexcept
        : session_(session) {}

    async::Guarded<std::shared_ptr<Client>>& client_handle() const noexcept { return session_.client_; }
    async::Guarded<std::shared_ptr<CachedFiles>>& sftp_cache() const noexcept { return session_.sftp_; }
    // Shared by the local, SOCKS and remote forwarded connections of the session.
    async::Semaphore& forwarding_permits() const noexcept { return *session_.forwarding_permits_; }
    async::Semaphore& listener_permits() const noexcept { return *session_.listener_permits_; }
    // Where the channels of the remote forwards the session has asked the server for go.
    ForwardedChannelSlot& forwarded_channels() const noexcept { return *session_.forwarded_; }
    const SocketGuard& socket_guard() const noexcept { return *session_.guard_; }
    async::Guarded<std::optional<std::uint32_t>>& exit_status() const noexcept { return session_.exit_status_; }
    std::optional<std::uint32_t> drawing_rate() const noexcept {
        auto rate = session_.drawing_rate_.load(std::memory_order_relaxed);
        return rate ? std::optional(rate) : std::nullopt;
    }
    // The bounded release of the connection, as the terminal task ends it.
    boost::asio::awaitable<void> shutdown_client() const { return session_.shutdown_client(); }
    // The terminal's queues, as the terminal task and the tests reach them.
    BoundedQueue<Command>& commands() const noexcept { return *session_.commands_; }
    BoundedQueue<Event>& events() const noexcept { return *session_.events_; }

private:
    Session& session_;
};

} // namespace tolvane::connection_core::session
