#pragma once

// Remote forwarding: listeners the SSH server opens on our behalf ("tcpip-forward"), whose connections
// come back as server-opened "forwarded-tcpip" channels and are joined to a TCP connection from this
// machine to a destination the user chose.

#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tolvane::connection_core::tunnels {

inline constexpr std::chrono::seconds kRemoteListenBound{15};
inline constexpr std::chrono::seconds kRemoteCancelBound{5};
inline constexpr std::chrono::seconds kDeviceConnectBound{5};
inline constexpr std::size_t kRouteQueue = 16;

// Parses the server listener's bind address: an IPv4 or IPv6 address in standard text form (no
// brackets, no port). Anything else: "Use an IP address for the server listener".
boost::asio::ip::address parse_bind_address(const std::string& text);

// Asks the server to listen on `bind_address`:`bind_port` (0: the server chooses) and forwards every
// connection that arrives there to `device_host`:`device_port` from this machine. A bind address other
// than 127.0.0.0/8 or ::1 needs `allow_exposure`. The handle's address is the bind address with the port
// the server listens on. A refused or unconfirmed request closes the whole session.
boost::asio::awaitable<std::unique_ptr<LocalTunnel>>
remote_tunnel(std::shared_ptr<Session> session, boost::asio::ip::address bind_address,
              std::uint16_t bind_port, std::string device_host, std::uint16_t device_port,
              bool allow_exposure);

namespace remote {

using session::PendingOpen;
class RouteQueue;

// The session's requested server listeners, by (bind address, port), and where each one's forwarded
// channels go. Shared by the session and its channel callbacks; the lock is held only for one lookup or
// edit and never across a wait.
class Routes {
public:
    using Key = std::pair<boost::asio::ip::address, std::uint16_t>;

    struct Route {
        std::shared_ptr<RouteQueue> queue;
        std::shared_ptr<Status> status;
    };

    // A route with a new, empty queue of its own.
    static Route route_for(std::shared_ptr<Status> status);

    // False when the key is already registered.
    bool add(const Key& key, Route route);
    void remove(const Key& key);
    // Moves a route to another key; false (nothing moved) when the new key is taken.
    bool rekey(const Key& from, const Key& to);
    bool contains(const Key& key) const;

    // The route a channel reported for `address`:`port` belongs to: the exact key, else the unspecified
    // address of the same family with that port, else a port-0 route on that address or the unspecified
    // one. An address of the other family never matches.
    std::optional<Route> choose(const boost::asio::ip::address& address, std::uint16_t port) const;

    // Takes a server-opened forwarded channel: queues it for the tunnel that asked for it, or refuses it
    // (by destroying `pending`). Never waits.
    void receive(PendingOpen pending, const std::string& connected_address, std::uint32_t connected_port,
                 async::Semaphore& forwarding_permits);

private:
    const Route* find_locked(const boost::asio::ip::address& address, std::uint16_t port) const;

    mutable std::mutex mutex_;
    std::map<Key, Route> routes_;
};

} // namespace remote

} // namespace tolvane::connection_core::tunnels
