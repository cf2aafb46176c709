#pragma once

#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/guarded.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/connection_core/session/config.hpp"
#include "tolvane/connection_core/session/lookup.hpp"
#include "tolvane/connection_core/session/request.hpp"
#include "tolvane/connection_core/session/terminal.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane::connection_core::session {

class CachedFiles;
class Client;
class ForwardedChannelSlot;
class SocketGuard;
template <class T> class BoundedQueue;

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
    // Why the terminal ended abnormally (what its failure event says), once it has; nothing for a plain
    // end. Any thread.
    std::optional<std::string> failure() const;

    // Marks the session closed, cancels its token and releases the connection. Never fails; safe to call
    // any number of times and concurrently.
    boost::asio::awaitable<void> close();

    const async::CancellationToken& token() const noexcept { return token_; }
    std::uint32_t shell_pid() const noexcept { return shell_pid_.load(std::memory_order_acquire); }
    // How fast the page draws the terminal's output (bytes a second), as it last said; the terminal's
    // receive window follows it. Any thread.
    void note_drawing_rate(std::uint32_t bytes_per_second) noexcept {
        drawing_rate_.store(bytes_per_second, std::memory_order_relaxed);
    }

    // What became of a command handed to the terminal task.
    enum class Sent {
        queued, // in the task's queue
        full,   // still no room when the wait ended
        closed, // the task has gone
    };
    // Hands a command to the terminal task, waiting up to `wait` for room in its queue.
    boost::asio::awaitable<Sent> send(Command command, std::chrono::steady_clock::duration wait);

    // The terminal's events waiting for the page, oldest first and at most kEventQueueSize of them, after
    // up to `wait` for the first when none is waiting yet. Once the terminal has ended and every event was
    // taken, each call tells the end again. One reader at a time; the next waits its turn.
    boost::asio::awaitable<std::vector<Event>> take_events(std::chrono::steady_clock::duration wait);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

private:
    friend class TerminalTask;
    // The library's own modules reach the connection, the SFTP cache and the forwarding limits through
    // it (access.hpp, not installed).
    friend class SessionAccess;
    Session(async::CancellationToken token, SocketGuard guard, std::shared_ptr<Client> client,
            std::shared_ptr<ForwardedChannelSlot> forwarded,
            std::shared_ptr<async::Semaphore> forwarding_permits);

    // The bounded release: socket shutdown first, then the SFTP session, then the SSH handle (5 s in all).
    boost::asio::awaitable<void> shutdown_client();

    std::shared_ptr<BoundedQueue<Command>> commands_;
    std::shared_ptr<BoundedQueue<Event>> events_;
    async::AsyncMutex events_lock_;
    async::Guarded<std::shared_ptr<Client>> client_;
    async::Guarded<std::shared_ptr<CachedFiles>> sftp_;
    async::CancellationToken token_;
    std::atomic<std::uint32_t> shell_pid_{0};
    std::atomic<std::uint32_t> drawing_rate_{0}; // 0: not said yet
    async::Guarded<std::optional<std::uint32_t>> exit_status_;
    std::atomic<bool> closed_{false};
    mutable std::mutex failure_mutex_;
    std::optional<std::string> failure_; // under failure_mutex_
    std::unique_ptr<SocketGuard> guard_;
    std::shared_ptr<ForwardedChannelSlot> forwarded_;
    std::shared_ptr<async::Semaphore> forwarding_permits_;
    std::shared_ptr<async::Semaphore> listener_permits_;
};

} // namespace tolvane::connection_core::session
