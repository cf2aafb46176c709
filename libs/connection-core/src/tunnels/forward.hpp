#pragma once

// One forwarded connection of a local tunnel, from its accepted socket to the end of its pump.

#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace tolvane::connection_core::tunnels::detail {

inline constexpr const char* kSessionClosed = "Session is closed";

// Learns the destination (fixed, or asked through SOCKS5), opens its "direct-tcpip" channel within
// kChannelOpenBound and pumps; `active` counts the connection until its socket is closed.
boost::asio::awaitable<void> forward(boost::asio::ip::tcp::socket stream, boost::asio::ip::tcp::endpoint peer,
                                     ForwardTarget target, std::shared_ptr<Session> session,
                                     async::CancellationToken token, std::shared_ptr<Status> status,
                                     Active active);

} // namespace tolvane::connection_core::tunnels::detail
