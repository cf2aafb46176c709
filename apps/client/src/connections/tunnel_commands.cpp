// The tunnel commands: each takes the manager from the shared state, runs one tunnel operation on the
// named tab and writes its row(s) back.

#include "bodies.hpp"
#include "tolvane/app/connections/connections.hpp"

namespace tolvane::app::bodies {

// Forward to one fixed destination: the remote pair travels inside the request, while local_port
// goes separately as the port to listen on.
Awaitable<TunnelView> tunnel_open(const Context& context, std::string id, std::uint16_t local_port,
                                  std::string remote_address, std::uint16_t remote_port) {
    // The frame holds only a reference to context, so it is read here, before the first
    // suspension, and not touched afterwards.
    auto connections = context.connections;
    auto opening =
        connections->open_tunnel(std::move(id), local_port, std::move(remote_address), remote_port);
    TunnelView row = co_await std::move(opening);
    co_return row;
}

// A SOCKS forward has no destination of its own, so the request is empty and the row's remote
// address and port keep their defaults.
Awaitable<TunnelView> tunnel_open_socks(const Context& context, std::string id, std::uint16_t local_port) {
    auto connections = context.connections;
    auto opening =
        connections->open_forward(std::move(id), ForwardRequest{ForwardRequest::Socks{}}, local_port);
    TunnelView row = co_await std::move(opening);
    co_return row;
}

Awaitable<TunnelView> tunnel_open_remote(const Context& context, std::string id, std::string bind_address,
                                         std::uint16_t bind_port, std::string device_address,
                                         std::uint16_t device_port, bool allow_exposure) {
    auto connections = context.connections;
    // open_remote is a plain function, so the bind address is parsed during this call, before the
    // await below.
    auto opening = connections->open_remote(std::move(id), std::move(bind_address), bind_port,
                                            std::move(device_address), device_port, allow_exposure);
    TunnelView row = co_await std::move(opening);
    co_return row;
}

// A tab without tunnels gives an empty list; an unknown tab throws.
Awaitable<std::vector<TunnelView>> tunnel_list(const Context& context, std::string id) {
    auto connections = context.connections;
    auto listing = connections->tunnel_views(std::move(id));
    std::vector<TunnelView> rows = co_await std::move(listing);
    co_return rows;
}

// An unknown tunnel_id counts as already closed and succeeds, but an unknown tab still throws.
Awaitable<void> tunnel_close(const Context& context, std::string id, std::string tunnel_id) {
    auto connections = context.connections;
    auto closing = connections->close_tunnel(std::move(id), std::move(tunnel_id));
    co_await std::move(closing);
}

} // namespace tolvane::app::bodies
