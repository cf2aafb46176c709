#pragma once

// The close of a local socket, shared by the pump and by a forwarded connection that ends before its pump.

#include <boost/asio/ip/tcp.hpp>

namespace tolvane::connection_core::tunnels::detail {

// A stream that was cut short is reset, so the local program cannot take it for a complete one; a clean
// end keeps the ordinary close (FIN).
void close_local(boost::asio::ip::tcp::socket& stream, bool clean);

} // namespace tolvane::connection_core::tunnels::detail
