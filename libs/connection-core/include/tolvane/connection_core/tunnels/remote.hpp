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

} // namespace tolvane::connection_core::tunnels
