// The tunnels of each tab: opening a forward on a slot's session under the slot's epoch and cancellation,
// listing the rows, closing one tunnel, and closing them all with their slot.

#include "tolvane/app/connections/tunnels.hpp"

#include "slots.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/connection_core/tunnels/remote.hpp"

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

namespace tolvane::app {

namespace asio = boost::asio;
using session::Session;

namespace {

using SharedPtr = std::shared_ptr<Connections::Shared>;
using Listener = std::shared_ptr<tunnels::LocalTunnel>;

// Used by both checks in open_on_slot, so the caller reads the same sentence whether the cut came
// before or during the opening.
constexpr std::string_view kCutOff = "Session closed or vault locked";

// A slot started in epoch 3 is cut off as soon as lock_epoch() gives 4, even if its token was not
// cancelled. The result can change while slots_mutex is held, because neither the epoch nor the
// token waits for that mutex.
bool cut_off(const Connections::Shared& shared, const Slot& slot) {
    return slot.epoch != shared.bridge.lock_epoch() || slot.token.is_cancelled();
}

// The slot of a listing or a close: "Session not found", "Vault was locked".
Slot& current_slot(Connections::Shared& shared, const async::OwnedGuard& held, std::string_view id) {
    Slot* slot = shared.find(held, id);
    if (slot == nullptr)
        throw Error("Session not found");
    // Unlike cut_off, this ignores the token: a cancelled slot of the current epoch can still be
    // listed and have its tunnels closed.
    if (slot->epoch != shared.bridge.lock_epoch())
        throw Error("Vault was locked");
    // The reference is good only under the caller's guard; after giving up slots_mutex the slot
    // must be looked up again.
    return *slot;
}

// Each opening is made first and awaited after (see common/async/async.hpp).
Awaitable<Listener> open_listener(std::shared_ptr<Session> session, const ForwardRequest& request,
                                  std::uint16_t port) {
    // request is a reference used by a coroutine that suspends, so its owner must outlive the
    // opening; open_on_slot keeps it in its own frame.
    if (const auto* local = std::get_if<ForwardRequest::Local>(&request.what)) {
        auto opening =
            tunnels::local_tunnel(std::move(session), port, std::make_pair(local->host, local->port));
        co_return Listener(co_await std::move(opening));
    }
    if (std::holds_alternative<ForwardRequest::Socks>(request.what)) {
        // The missing destination is what makes the same local_tunnel call a SOCKS forward.
        auto opening = tunnels::local_tunnel(std::move(session), port, std::nullopt);
        co_return Listener(co_await std::move(opening));
    }
    // The remaining alternative. std::get throws if ForwardRequest gains another one that is not
    // handled above.
    const auto& remote = std::get<ForwardRequest::Remote>(request.what);
    auto opening = tunnels::remote_tunnel(std::move(session), remote.bind_address, port, remote.device_host,
                                          remote.device_port, remote.allow_exposure);
    co_return Listener(co_await std::move(opening));
}

// Keeps beside the listener the parts of the request that a row shows. For a remote forward the
// "remote" fields carry the device's host and port, and for SOCKS they are left unset.
NativeTunnel native_tunnel(const ForwardRequest& request, Listener listener) {
    NativeTunnel out;
    out.tunnel = std::move(listener);
    if (const auto* local = std::get_if<ForwardRequest::Local>(&request.what)) {
        out.kind = kTunnelLocal;
        out.remote_address = local->host;
        out.remote_port = local->port;
    } else if (const auto* remote = std::get_if<ForwardRequest::Remote>(&request.what)) {
        out.kind = kTunnelRemote;
        out.remote_address = remote->device_host;
        out.remote_port = remote->device_port;
    } else {
        out.kind = kTunnelSocks;
    }
    return out;
}

// Checks the slot, opens the listener and enters it in the slot's table, all under one hold of
// slots_mutex, so the Slot pointer stays good across the await.
Awaitable<TunnelView> open_on_slot(SharedPtr shared, std::string id, ForwardRequest request,
                                   std::uint16_t port) {
    std::string tunnel_id = new_id();
    // Held for the whole set-up: nothing else changes the slot (or closes it) while the listener opens.
    auto held = co_await shared->slots_mutex.lock();
    Slot* slot = shared->find(held, id);
    if (slot == nullptr)
        throw Error("Session not found");
    if (cut_off(*shared, *slot))
        throw Error(std::string(kCutOff));
    // An entry counts until it is erased, even when its listener has already stopped, so a tunnel
    // cancelled as late below still takes a place.
    if (slot->tunnels.size() >= kMaxTunnelsPerSlot)
        throw Error("Close an existing tunnel before opening another");
    if (!slot->session)
        throw Error("Session is not connected");
    // open_listener gets its own copy of this pointer, so the handler below can still ask the
    // session whether it closed.
    std::shared_ptr<Session> session = slot->session;

    Listener listener;
    try {
        auto opening = open_listener(session, request, port);
        listener = co_await std::move(opening);
    } catch (const Error& failure) {
        // A failure that took the connection with it is the tab's failure too.
        if (session->is_closed())
            slot->error = failure.sentence();
        // Rethrown unchanged: the command's caller gets the failure whether or not it was also
        // written on the tab.
        throw;
    }
    NativeTunnel tunnel = native_tunnel(request, std::move(listener));
    // A lock or a teardown that came while the listener opened: keep the entry, so a close waits for the
    // listener's end, but stop it at once.
    const bool late = cut_off(*shared, *slot);
    if (late)
        tunnel.tunnel->cancel();
    // Built after a possible cancel() and before the emplace, which moves both the id and the
    // tunnel away.
    TunnelView row = tunnel_view(tunnel_id, tunnel);
    slot->tunnels.emplace(std::move(tunnel_id), std::move(tunnel));
    // The slot is not used past this point; late is a local copy and can be read without the
    // mutex.
    held.unlock();
    // The caller gets an error and no row, although the stopped tunnel stays in the table until a
    // close removes it.
    if (late)
        throw Error(std::string(kCutOff));
    co_return row;
}

// The rows are copies made under the mutex, so they can be used after it is released, but they
// show only that moment.
Awaitable<std::vector<TunnelView>> list_on_slot(SharedPtr shared, std::string id) {
    auto held = co_await shared->slots_mutex.lock();
    const Slot& slot = current_slot(*shared, held, id);
    std::vector<TunnelView> rows;
    rows.reserve(slot.tunnels.size());
    for (const auto& [tunnel_id, tunnel] : slot.tunnels)
        rows.push_back(tunnel_view(tunnel_id, tunnel));
    co_return rows;
}

// Works in two steps: find the listener and drain it without slots_mutex, then lock again and
// erase the entry. If the drain throws, the entry stays in the table and the close can be tried
// again.
Awaitable<void> close_on_slot(SharedPtr shared, std::string id, std::string tunnel_id) {
    // Taken before slots_mutex and held to the end. Code that needs both must keep this order, or
    // two closes could wait for each other.
    auto teardown = co_await shared->teardown.lock();
    Listener listener;
    {
        auto held = co_await shared->slots_mutex.lock();
        Slot& slot = current_slot(*shared, held, id);
        auto found = slot.tunnels.find(tunnel_id);
        if (found == slot.tunnels.end())
            co_return;
        // A shared copy keeps the listener alive through the drain, even if its entry disappears
        // meanwhile.
        listener = found->second.tunnel;
    }
    // The table stays usable while the connections drain; the teardown lock keeps other closes out.
    co_await listener->close();

    auto held = co_await shared->slots_mutex.lock();
    // A plain find, with no epoch check: a vault lock that came during the drain must not turn a
    // finished close into an error.
    Slot* slot = shared->find(held, id);
    if (slot == nullptr)
        co_return;
    // The table may have changed during the drain, so the entry is erased only if it still holds
    // the very listener that was closed.
    auto found = slot->tunnels.find(tunnel_id);
    if (found == slot->tunnels.end() || found->second.tunnel != listener)
        co_return;
    // The last tunnel of a closed session may be the only account of why it closed.
    if (slot->session && slot->session->is_closed() && !slot->error)
        slot->error = listener->status().last_error;
    // Drops the table's reference and frees a place under kMaxTunnelsPerSlot.
    slot->tunnels.erase(found);
}

// ---- closing a slot's tunnels ----

struct Gathered {
    // Closers still running. It must hold the full number before the first one starts, or a quick
    // closer could reach zero while others are still to come.
    std::atomic<std::size_t> left{0};
    std::mutex mutex;
    std::exception_ptr last_error; // under mutex
    // Sent once, by the closer that brings left to zero.
    async::OneShot<bool> done;
};

// Runs detached, so nobody receives an exception from it. Every failure is caught, because one
// that escaped would skip the decrement and leave close_slot waiting for ever.
Awaitable<void> close_counted(Listener listener, std::shared_ptr<Gathered> gathered) {
    std::exception_ptr failure;
    try {
        co_await listener->close();
    } catch (const Error&) {
        // Already an Error, so it is kept as it is; the other handlers wrap theirs so that
        // close_slot reports an Error in each case.
        failure = std::current_exception();
    } catch (const std::exception& e) {
        failure = std::make_exception_ptr(Error("Tunnel cleanup task failed", Error(e.what())));
    } catch (...) {
        failure = std::make_exception_ptr(Error("Tunnel cleanup task failed"));
    }
    if (failure) {
        // Stored before the decrement, so a failure is in place by the time done can be sent.
        std::lock_guard lock(gathered->mutex);
        gathered->last_error = failure;
    }
    // The atomic decrement lets exactly one closer see zero: with three tunnels left goes 3, 2, 1,
    // 0 and the third sends.
    if (--gathered->left == 0)
        gathered->done.send(true);
}

} // namespace

// ---- rows ----

TunnelView tunnel_view(const std::string& id, const NativeTunnel& tunnel) {
    // The local address and port come from the listener itself, not from the request, so
    // tunnel.tunnel must not be null.
    const auto& address = tunnel.tunnel->address();
    // One status call feeds the listening flag, the connection count and the last error, so the
    // row does not mix several readings.
    tunnels::TunnelStatus status = tunnel.tunnel->status();
    return TunnelView{id,
                      address.port(),
                      address.address().to_string(),
                      tunnel.remote_address,
                      tunnel.remote_port,
                      tunnel.kind,
                      status.listening,
                      status.active_connections,
                      std::move(status.last_error)};
}

namespace {

// Lists the kinds that native_tunnel assigns; a new kind has to be added in both places.
constexpr std::array kTunnelKinds{kTunnelLocal, kTunnelSocks, kTunnelRemote};
constexpr json::Words kTunnelKind{"TunnelKind", kTunnelKinds};

// One field list serves both the JSON text and page_record, so a field added here reaches both.
struct TunnelSchema {
    static constexpr auto shape(std::type_identity<TunnelView>) {
        using json::Field;
        return json::shape("struct TunnelView", Field{"id", &TunnelView::id},
                           Field{"localPort", &TunnelView::local_port},
                           Field{"localAddress", &TunnelView::local_address},
                           Field{"remoteAddress", &TunnelView::remote_address},
                           Field{"remotePort", &TunnelView::remote_port},
                           Field{"kind", &TunnelView::kind}.as_words(kTunnelKind),
                           Field{"listening", &TunnelView::listening},
                           Field{"activeConnections", &TunnelView::active_connections},
                           Field{"lastError", &TunnelView::last_error, json::Need::Optional});
    }
};

// T is either one row or a vector of rows; the schema describes the single row in both cases.
template <class T> std::string compact(const T& value) {
    std::string text;
    json::Writer out(text);
    json::write_record<TunnelSchema>(out, value);
    return text;
}

} // namespace

std::string to_json(const TunnelView& view) {
    return compact(view);
}

std::string to_json(const std::vector<TunnelView>& views) {
    return compact(views);
}

json::PageRecord page_record(std::type_identity<TunnelView>) {
    return json::PageRecord::of<TunnelSchema, TunnelView>();
}

// ---- teardown ----

namespace connections {

// Takes the session and listeners by value and touches no slot, so it needs no hold on the table.
// The session is closed first, then the tunnels are drained.
Awaitable<void> close_slot(Cleanup cleanup) {
    if (cleanup.session)
        co_await cleanup.session->close();
    // Needed for more than speed: with no closer to send done, the wait below would never end.
    if (cleanup.tunnels.empty())
        co_return;
    // Every tunnel drains at once, so the wait is that of the slowest; the last failure is kept.
    auto gathered = std::make_shared<Gathered>();
    gathered->left = cleanup.tunnels.size();
    auto executor = co_await asio::this_coro::executor;
    for (auto& listener : cleanup.tunnels)
        asio::co_spawn(executor, close_counted(std::move(listener), gathered), asio::detached);
    // The closers share ownership of gathered, so it lives until the last of them has finished.
    co_await gathered->done.wait();
    // Read without the mutex because done is sent only after every closer has stored its failure
    // and counted down.
    if (gathered->last_error)
        std::rethrow_exception(gathered->last_error);
}

} // namespace connections

// ---- Connections ----

Awaitable<TunnelView> Connections::open_forward(std::string id, ForwardRequest request, std::uint16_t port) {
    // The coroutine gets its own copy of shared_, so a running operation does not depend on this
    // Connections object.
    return open_on_slot(shared_, std::move(id), std::move(request), port);
}

// With local_port 8080, host "db" and port 5432, the request holds "db" and 5432, and 8080 is
// passed on as the listening port.
Awaitable<TunnelView> Connections::open_tunnel(std::string id, std::uint16_t local_port, std::string host,
                                               std::uint16_t port) {
    ForwardRequest request{ForwardRequest::Local{std::move(host), port}};
    return open_on_slot(shared_, std::move(id), std::move(request), local_port);
}

Awaitable<TunnelView> Connections::open_remote(std::string id, std::string bind_address,
                                               std::uint16_t bind_port, std::string device_host,
                                               std::uint16_t device_port, bool allow_exposure) {
    // Checked before anything else, the slot included.
    ForwardRequest request{ForwardRequest::Remote{std::move(device_host), device_port,
                                                  tunnels::parse_bind_address(bind_address), allow_exposure}};
    // bind_port takes the place of the local port here. A bad bind address throws from the call
    // itself, before there is anything to await.
    return open_on_slot(shared_, std::move(id), std::move(request), bind_port);
}

Awaitable<std::vector<TunnelView>> Connections::tunnel_views(std::string id) {
    return list_on_slot(shared_, std::move(id));
}

Awaitable<void> Connections::close_tunnel(std::string id, std::string tunnel_id) {
    return close_on_slot(shared_, std::move(id), std::move(tunnel_id));
}

} // namespace tolvane::app
