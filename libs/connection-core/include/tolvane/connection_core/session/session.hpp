#pragma once

#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/guarded.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/connection_core/session/client.hpp"
#include "tolvane/connection_core/session/config.hpp"
#include "tolvane/connection_core/session/lookup.hpp"
#include "tolvane/connection_core/session/queue.hpp"
#include "tolvane/connection_core/session/request.hpp"
#include "tolvane/connection_core/session/terminal.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

struct ssh_key_struct;

namespace tolvane::connection_core::tunnels::remote {
class Routes;
}

namespace tolvane::connection_core::session {

using async::Guarded;
using tunnels::remote::Routes;

// The server's host key as the trust decision sees it.
struct ServerKey {
    std::string algorithm;   // "ssh-ed25519", "ecdsa-sha2-nistp256/384/521" or "ssh-rsa"
    std::string fingerprint; // "SHA256:" + unpadded Base64 of the SHA-256 of the key blob
};

// Decides whether a host key is trusted. The connection manager implements it against the vault.
class TrustProvider {
public:
    virtual ~TrustProvider() = default;
    virtual boost::asio::awaitable<bool> verify(ServerKey key) = 0;
};

// Owns a duplicate of the connection's TCP socket so that the connection can be forced down from outside
// libssh. Releasing it shuts the socket down (ignoring errors) and closes the duplicate.
class SocketGuard {
public:
    SocketGuard() = default;
    explicit SocketGuard(int fd) noexcept
        : fd_(fd) {}
    SocketGuard(SocketGuard&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    SocketGuard& operator=(SocketGuard&& other) noexcept;
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    ~SocketGuard() { reset(); }

    // Shuts the socket down in both directions; the operating system's result.
    std::error_code shutdown() const noexcept;
    int fd() const noexcept { return fd_; }

private:
    void reset() noexcept;
    int fd_ = -1;
};

// What the session's SFTP cache holds (the remote files access of the session).
class CachedFiles {
public:
    virtual ~CachedFiles() = default;
    virtual boost::asio::awaitable<void> close() = 0;
};

inline constexpr std::size_t kForwardingPermits = 16;
inline constexpr std::size_t kListenerPermits = 4;

// The callbacks a connection needs from the session: the host-key judgement and what becomes of the
// channels the server opens. Only "forwarded-tcpip" channels are taken, for the remote forwards the
// session asked for (`routes`); every other kind is refused at once.
class Handler : public ServerChannelSink {
public:
    Handler(std::shared_ptr<TrustProvider> trust, async::CancellationToken token,
            std::shared_ptr<Routes> routes, std::shared_ptr<async::Semaphore> forwarding_permits,
            std::chrono::milliseconds bound)
        : trust_(std::move(trust))
        , token_(std::move(token))
        , routes_(std::move(routes))
        , forwarding_permits_(std::move(forwarding_permits))
        , bound_(bound) {}

    // Certificates are refused outright; plain keys go to the trust provider, bounded and cancellable.
    boost::asio::awaitable<bool> check_server_key(ssh_key_struct* key);

    bool server_channel_open(Client& client, ssh_message_struct* message) override;

    // Each answers whether the channel was taken (false refuses it at once).
    bool server_channel_open_forwarded_tcpip(Client& client, ssh_message_struct* message);
    bool server_channel_open_session(ssh_message_struct* message);
    bool server_channel_open_direct_tcpip(ssh_message_struct* message);
    bool server_channel_open_x11(ssh_message_struct* message);
    bool server_channel_open_agent_forward(ssh_message_struct* message);

private:
    std::shared_ptr<TrustProvider> trust_;
    async::CancellationToken token_;
    std::shared_ptr<Routes> routes_;
    std::shared_ptr<async::Semaphore> forwarding_permits_;
    std::chrono::milliseconds bound_;
};

// Builds the ServerKey of a plain public key; nullopt for a certificate.
std::optional<ServerKey> describe_server_key(ssh_key_struct* key);

struct OpenOptions {
    ClientConfig config = client_config();
    // Where key decryption runs; a small pool of this library's own when not given.
    std::optional<boost::asio::thread_pool::executor_type> blocking;
    std::chrono::milliseconds opening_bound{120'000};
    std::chrono::milliseconds tcp_bound{30'000};
    std::chrono::milliseconds handshake_bound{90'000};
    std::chrono::milliseconds host_decision_bound{60'000};
    // How host names are looked up; the system resolver when empty.
    NameLookup lookup;
};

// One live SSH connection with its terminal. Shared by the connection manager, the terminal task and every
// operation in flight; once closed it stays closed.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Checks the request, connects, judges the host key through `trust`, authenticates with the one
    // credential, starts the terminal and its task. Cancelling `token` ends the opening at its next wait
    // ("Connection canceled"); an opening that ends without a session cancels `token`.
    static boost::asio::awaitable<std::shared_ptr<Session>>
    open_with_cancel(Request request, Authentication authentication, std::shared_ptr<TrustProvider> trust,
                     async::CancellationToken token, OpenOptions options);
    // The same with the standard configuration and bounds.
    static boost::asio::awaitable<std::shared_ptr<Session>>
    open_with_cancel(Request request, Authentication authentication, std::shared_ptr<TrustProvider> trust,
                     async::CancellationToken token);

    bool is_closed() const noexcept { return closed_.load(); }

    // Marks the session closed, cancels its token and releases the connection. Never fails; safe to call
    // any number of times and concurrently.
    boost::asio::awaitable<void> close();

    // The bounded release: socket shutdown first, then the SFTP session, then the SSH handle (5 s in all).
    boost::asio::awaitable<void> shutdown_client();

    // ---- fields ----
    BoundedQueue<Command>& commands() noexcept { return *commands_; }
    // The receiving side of the terminal's events; take `events_lock` to read it.
    BoundedQueue<Event>& events() noexcept { return *events_; }
    async::AsyncMutex& events_lock() noexcept { return events_lock_; }
    Guarded<std::shared_ptr<Client>>& client_handle() noexcept { return client_; }
    Guarded<std::shared_ptr<CachedFiles>>& sftp_cache() noexcept { return sftp_; }
    const async::CancellationToken& token() const noexcept { return token_; }
    std::uint32_t shell_pid() const noexcept { return shell_pid_.load(std::memory_order_acquire); }
    // How fast the page draws the terminal's output (bytes a second), as it last said; the terminal's
    // receive window follows it. Any thread.
    void note_drawing_rate(std::uint32_t bytes_per_second) noexcept {
        drawing_rate_.store(bytes_per_second, std::memory_order_relaxed);
    }
    std::optional<std::uint32_t> drawing_rate() const noexcept {
        auto rate = drawing_rate_.load(std::memory_order_relaxed);
        return rate ? std::optional(rate) : std::nullopt;
    }
    Guarded<std::optional<std::uint32_t>>& exit_status() noexcept { return exit_status_; }
    const SocketGuard& socket_guard() const noexcept { return guard_; }
    // Shared by the local, SOCKS and remote forwarded connections of the session.
    async::Semaphore& forwarding_permits() noexcept { return *forwarding_permits_; }
    async::Semaphore& listener_permits() noexcept { return *listener_permits_; }
    // The remote forwards the session has asked the server for.
    Routes& routes() noexcept { return *routes_; }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    struct Opened;
    friend class TerminalTask;
    Session(async::CancellationToken token, SocketGuard guard, std::shared_ptr<Client> client,
            std::shared_ptr<Routes> routes, std::shared_ptr<async::Semaphore> forwarding_permits);

    std::shared_ptr<BoundedQueue<Command>> commands_;
    std::shared_ptr<BoundedQueue<Event>> events_;
    async::AsyncMutex events_lock_;
    Guarded<std::shared_ptr<Client>> client_;
    Guarded<std::shared_ptr<CachedFiles>> sftp_;
    async::CancellationToken token_;
    std::atomic<std::uint32_t> shell_pid_{0};
    std::atomic<std::uint32_t> drawing_rate_{0}; // 0: not said yet
    Guarded<std::optional<std::uint32_t>> exit_status_;
    std::atomic<bool> closed_{false};
    SocketGuard guard_;
    std::shared_ptr<Routes> routes_;
    std::shared_ptr<async::Semaphore> forwarding_permits_;
    std::shared_ptr<async::Semaphore> listener_permits_;
};

} // namespace tolvane::connection_core::session
