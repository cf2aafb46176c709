// The session commands (start, quick start, views, close, host-key decision) and the terminal commands
// (events, input, resize, directory): each takes the manager from the shared state, looks the slot up and
// turns the result into the reply.

#include "bodies.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/connections/terminal.hpp"

namespace tolvane::app::bodies {

Awaitable<std::string> session_start(const Context& context, std::string host_id,
                                     std::optional<Credential> credential) {
    auto connections = context.connections;
    auto starting = connections->start(std::move(host_id), std::move(credential));
    co_return co_await std::move(starting);
}

Awaitable<std::string> session_quick_start(const Context& context, QuickTarget target,
                                           std::optional<std::string> identity_id,
                                           std::optional<Credential> credential) {
    if (identity_id && !context.user_activation)
        throw Error(std::string(kSavedIdentityNeedsUser));
    auto connections = context.connections;
    auto starting =
        connections->start_quick(std::move(target), std::move(identity_id), std::move(credential));
    co_return co_await std::move(starting);
}

// The vault mutex is held across the listing, so a lock in progress waits for it (vault mutex first, then
// the slot table).
Awaitable<std::vector<View>> session_views(const Context& context) {
    Bridge bridge = *context.bridge;
    auto connections = context.connections;
    auto held = co_await bridge.guard();
    held.open(); // refuses "Vault is locked"
    auto listing = connections->views();
    std::vector<View> rows = co_await std::move(listing);
    held.release();
    co_return rows;
}

Awaitable<void> session_close(const Context& context, std::string id) {
    auto connections = context.connections;
    auto closing = connections->close(std::move(id));
    co_await std::move(closing);
}

Awaitable<void> session_decide(const Context& context, std::string id, std::string fingerprint, bool allow,
                               bool remember, bool replace) {
    // A refusal needs no click: it sends nothing anywhere.
    if (allow && !context.user_activation)
        throw Error(std::string(kTrustNeedsUser));
    auto connections = context.connections;
    auto deciding = connections->decide(std::move(id), std::move(fingerprint), allow, remember, replace);
    co_await std::move(deciding);
}

Awaitable<TerminalEvents> session_events(const Context& context, std::string id,
                                         std::optional<std::uint32_t> drawing_rate) {
    auto polling = terminal::poll(context.connections, std::move(id), drawing_rate);
    auto events = co_await std::move(polling);
    co_return TerminalEvents{std::move(events)};
}

Awaitable<void> session_input(const Context& context, std::string id, std::vector<unsigned char> bytes) {
    auto connections = context.connections;
    auto session = co_await connections->get(std::move(id));
    auto typing = terminal::input(std::move(session), std::move(bytes));
    co_await std::move(typing);
}

Awaitable<void> session_resize(const Context& context, std::string id, std::uint32_t columns,
                               std::uint32_t rows) {
    auto connections = context.connections;
    auto session = co_await connections->get(std::move(id));
    auto resizing = terminal::resize(std::move(session), columns, rows);
    co_await std::move(resizing);
}

Awaitable<std::optional<std::string>> session_directory(const Context& context, std::string id) {
    auto connections = context.connections;
    auto session = co_await connections->get(std::move(id));
    auto asking = terminal::current_directory(std::move(session));
    auto directory = co_await std::move(asking);
    co_return directory;
}

} // namespace tolvane::app::bodies
