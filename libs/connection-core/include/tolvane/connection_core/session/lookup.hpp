#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvane::connection_core::session {

// Turns a host name (or address text) into the endpoints to try, in the resolver's order. Blocks; throws
// Error with the resolver's own text when the name cannot be resolved.
using NameLookup =
    std::function<std::vector<boost::asio::ip::tcp::endpoint>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo): addresses of the families configured on this machine.
std::vector<boost::asio::ip::tcp::endpoint> system_lookup(const std::string& host, std::uint16_t port);

// Runs `lookup` on a thread of its own and waits for its answer. The system resolver cannot be
// interrupted, and a name server that never answers holds it for minutes, so the wait is what gets
// cancelled: a cancelled wait (a time bound, the opening's token) ends at once with operation_aborted,
// and the thread's answer, when it finally comes, is dropped.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>>
lookup_abandonable(NameLookup lookup, std::string host, std::uint16_t port);

} // namespace tolvane::connection_core::session
