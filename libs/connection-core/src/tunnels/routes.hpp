#pragma once

// The remote forwards' routes: which requested server listener a forwarded channel belongs to.

#include "session/forwarded.hpp"
#include "tolvane/connection_core/tunnels/remote.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tolvane::connection_core::tunnels {

namespace remote {

using session::PendingOpen;
class RouteQueue;

// The session's requested server listeners, by (bind address, port), and where each one's forwarded
// channels go. Installed in the session's forwarded-channel slot by its first remote forward and shared
// with the session's channel callbacks; the lock is held only for one lookup or edit and never across a
// wait.
class Routes final : public session::ForwardedChannels {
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
                 async::Semaphore& forwarding_permits) override;

private:
    const Route* find_locked(const boost::asio::ip::address& address, std::uint16_t port) const;

    mutable std::mutex mutex_;
    std::map<Key, Route> routes_;
};

} // namespace remote

} // namespace tolvane::connection_core::tunnels
