#pragma once

// Local forwarding: listeners on 127.0.0.1 whose connections become "direct-tcpip" channels of a session,
// to a fixed destination or to one named through SOCKS5, and the pump that copies bytes both ways.

#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/oneshot.hpp"
#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

// The connection's own channel types stay inside the library.
namespace tolvane::connection_core::session {
class Channel;
class PendingOpen;
} // namespace tolvane::connection_core::session

namespace tolvane::connection_core::tunnels {

using session::Session;

inline constexpr std::chrono::seconds kSocksNegotiationBound{5};
inline constexpr std::chrono::seconds kChannelOpenBound{15};
inline constexpr std::chrono::seconds kSocksReplyBound{2};
inline constexpr std::size_t kUploadBuffer = 8192;
inline constexpr std::chrono::seconds kLocalWriteBound{5};
inline constexpr std::chrono::seconds kCloseHandshakeBound{3};
inline constexpr std::chrono::seconds kDrainBound{20};

// A snapshot of a tunnel's Status.
struct TunnelStatus {
    bool listening = false;
    unsigned active_connections = 0;
    std::optional<std::string> last_error;
};

// Shared by a tunnel's handle, its worker and every connection.
class Status {
public:
    std::atomic<unsigned> active{0};
    std::atomic<bool> listening{false};

    // Replaces the last error, which stands until a connection accepted after it is carried.
    void error(const std::string& sentence);
    // How many errors were recorded so far; a connection takes it when accepted.
    std::uint64_t errors() const;
    // A connection accepted when `errors` had this count got its channel: unless something failed since,
    // the last error no longer describes the tunnel. (One accepted earlier says nothing of a later failure.)
    void carried(std::uint64_t errors_when_accepted);
    TunnelStatus snapshot() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> last_error_;
    std::uint64_t errors_ = 0;
};

// One forwarded connection in progress: counted on its tunnel and holding one of the session's
// forwarding permits until destroyed.
class Active {
public:
    Active(std::shared_ptr<Status> status, async::Permit permit);
    Active(Active&&) noexcept = default;
    Active& operator=(Active&&) = delete;
    ~Active();

    // Its channel is open (see Status::carried).
    void carried() const { status_->carried(errors_when_accepted_); }

private:
    std::shared_ptr<Status> status_;
    async::Permit permit_;
    std::uint64_t errors_when_accepted_;
};

struct FixedTarget {
    std::string host;
    std::uint16_t port = 0;
};
struct SocksTarget {};
using ForwardTarget = std::variant<FixedTarget, SocksTarget>;

// The handle of one listener. Destroying it stops the tunnel (without waiting for it to end).
class LocalTunnel {
public:
    LocalTunnel(boost::asio::ip::tcp::endpoint address, async::CancellationToken token,
                std::shared_ptr<Status> state, async::OneShot<bool> done);
    LocalTunnel(const LocalTunnel&) = delete;
    LocalTunnel& operator=(const LocalTunnel&) = delete;
    ~LocalTunnel() { cancel(); }

    const boost::asio::ip::tcp::endpoint& address() const noexcept { return address_; }
    const async::CancellationToken& token() const noexcept { return token_; }
    TunnelStatus status() const { return state_->snapshot(); }

    void cancel() const { token_.cancel(); }
    // Stops the tunnel and waits until its worker has ended (bounded by the worker's drain).
    boost::asio::awaitable<void> close();

private:
    boost::asio::ip::tcp::endpoint address_;
    async::CancellationToken token_;
    std::shared_ptr<Status> state_;
    async::OneShot<bool> done_;
};

// Checks the destination (when given) and opens a fixed forward to it, or a SOCKS proxy without one.
boost::asio::awaitable<std::unique_ptr<LocalTunnel>>
local_tunnel(std::shared_ptr<Session> session, std::uint16_t local_port,
             std::optional<std::pair<std::string, std::uint16_t>> destination);

// Binds 127.0.0.1:`local_port` (0: the system chooses) and starts the listener worker.
boost::asio::awaitable<std::unique_ptr<LocalTunnel>>
forward_listener(std::shared_ptr<Session> session, ForwardTarget target, std::uint16_t local_port);

// "Invalid tunnel destination" unless the host is 1 to 253 bytes without controls or white space and the
// port is not 0.
void check_destination(const std::string& host, std::uint16_t port);

// Copies between `stream` and `channel` until both directions end, an error, or `token`; then closes the
// channel. Runs on the channel's client strand. `channel` is destroyed there.
boost::asio::awaitable<void> pump(std::shared_ptr<Session> session, boost::asio::ip::tcp::socket& stream,
                                  async::CancellationToken token, std::shared_ptr<Status> status,
                                  std::shared_ptr<session::Channel> channel);

} // namespace tolvane::connection_core::tunnels
