/*
 * Declares the coroutine bodies behind the terminal and tunnel commands. The context is passed by
 * reference and must outlive the awaited call; the other arguments are taken by value, so the
 * coroutine owns them while it is suspended.
 */
#pragma once

// The command bodies of the connections area that the table wires up; each returns its reply or throws
// tolvane::Error.

#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/connections/terminal.hpp"
#include "tolvane/app/connections/tunnels.hpp"
#include "tolvane/app/core/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::app::bodies {

// Sessions and terminals (session_commands.cpp)
Awaitable<std::string> session_start(const Context& context, std::string host_id,
                                     std::optional<Credential> credential);
// Connections::start_quick accepts exactly one of identity_id and credential; both or neither is
// refused.
Awaitable<std::string> session_quick_start(const Context& context, QuickTarget target,
                                           std::optional<std::string> identity_id,
                                           std::optional<Credential> credential);
Awaitable<std::vector<View>> session_views(const Context& context);
Awaitable<void> session_close(const Context& context, std::string id);
// The fingerprint travels with the answer, so a decision names the key it was made for.
Awaitable<void> session_decide(const Context& context, std::string id, std::string fingerprint, bool allow,
                               bool remember, bool replace);
Awaitable<TerminalEvents> session_events(const Context& context, std::string id,
                                         std::optional<std::uint32_t> drawing_rate);
Awaitable<void> session_input(const Context& context, std::string id, std::vector<unsigned char> bytes);
Awaitable<void> session_resize(const Context& context, std::string id, std::uint32_t columns,
                               std::uint32_t rows);
// An empty optional is a normal reply, distinct from a thrown error.
Awaitable<std::optional<std::string>> session_directory(const Context& context, std::string id);

// Tunnels (tunnel_commands.cpp)
Awaitable<TunnelView> tunnel_open(const Context& context, std::string id, std::uint16_t local_port,
                                  std::string remote_address, std::uint16_t remote_port);
// No remote address is taken, because a SOCKS client names the destination with each connection it
// makes.
Awaitable<TunnelView> tunnel_open_socks(const Context& context, std::string id, std::uint16_t local_port);
Awaitable<TunnelView> tunnel_open_remote(const Context& context, std::string id, std::string bind_address,
                                         std::uint16_t bind_port, std::string device_address,
                                         std::uint16_t device_port, bool allow_exposure);
Awaitable<std::vector<TunnelView>> tunnel_list(const Context& context, std::string id);
// Tunnels are kept per slot, so the session id goes along with tunnel_id.
Awaitable<void> tunnel_close(const Context& context, std::string id, std::string tunnel_id);

} // namespace tolvane::app::bodies
