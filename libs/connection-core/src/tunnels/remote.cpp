/*
 * Carries connections from listeners on the SSH server to a TCP destination reached from this
 * device. A tunnel's route is filed under the requested address and port before the server is
 * asked, moved to the effective port once confirmed, and then served by a worker of its own.
 * Forwarded channels come in on the connection's side, which must not wait, so they pass through a
 * bounded queue to the worker, which starts one flow for each channel it takes. Queue and status
 * are shared between both sides. A channel dropped at any point before it is accepted is refused
 * by its destructor, and that is how the error paths here say no.
 */
#include "tolvane/connection_core/tunnels/remote.hpp"

#include "flows.hpp"
#include "routes.hpp"
#include "session/access.hpp"
#include "session/awaiting.hpp"
#include "tolvane/common/async/watch.hpp"
#include "tolvane/common/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

namespace tolvane::connection_core::tunnels {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::address;
using session::SessionAccess;

namespace remote {

// One forwarded channel the server opened and nobody has decided on yet. Destroying it unanswered
// refuses the channel, takes it off the tunnel's count and returns its permit.
struct Incoming {
    PendingOpen pending;
    Active active;
    std::uint16_t port = 0;
};

// The bounded queue between the routes (on the connection's strand) and one tunnel's worker.
class RouteQueue {
public:
    // False, leaving `incoming` with the caller, when the queue is full or closed.
    bool try_push(Incoming& incoming) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || entries_.size() >= kRouteQueue)
                return false;
            // Moved from only after both checks have passed, so a refused push leaves the caller's
            // object whole.
            entries_.push_back(std::move(incoming));
        }
        // Waiters go by the version and not by the value, which stays 0. The signal is sent after
        // the lock is released, so a woken worker does not run straight into it.
        changes_.set(0);
        return true;
    }

    std::optional<Incoming> try_pop() {
        std::lock_guard lock(mutex_);
        if (entries_.empty())
            return std::nullopt;
        auto front = std::move(entries_.front());
        entries_.pop_front();
        return front;
    }

    // No entry is taken any more; what waits is handed back.
    std::deque<Incoming> close() {
        std::deque<Incoming> left;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            // Swapped out under the lock and returned, so the refusals that the entries'
            // destructors cause run in the caller, without the mutex.
            left.swap(entries_);
        }
        changes_.set(0);
        return left;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::uint64_t version() const { return changes_.version(); }
    asio::awaitable<void> changed(std::uint64_t seen) const { co_await changes_.changed(seen); }

private:
    mutable std::mutex mutex_;
    std::deque<Incoming> entries_;
    bool closed_ = false;
    async::Watch<int> changes_;
};

// ---- Routes ----

Routes::Route Routes::route_for(std::shared_ptr<Status> status) {
    return Route{std::make_shared<RouteQueue>(), std::move(status)};
}

// An existing route is not replaced: a second tunnel asking for the same key gets false and cannot
// take over the first one's channels.
bool Routes::add(const Key& key, Route route) {
    std::lock_guard lock(mutex_);
    return routes_.emplace(key, std::move(route)).second;
}

// An unknown key is ignored, so a route that is already gone does no harm. The queue pointer is
// moved out first because erasing the entry would otherwise drop it.
void Routes::remove(const Key& key) {
    std::shared_ptr<RouteQueue> queue;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(key);
        if (it == routes_.end())
            return;
        queue = std::move(it->second.queue);
        routes_.erase(it);
    }
    // Entries still queued are refused outside the lock.
    if (queue)
        (void)queue->close();
}

bool Routes::rekey(const Key& from, const Key& to) {
    std::lock_guard lock(mutex_);
    // A listener with a fixed port keeps its key, so there is nothing to move and the answer is
    // just whether the route is still there.
    if (from == to)
        return routes_.contains(from);
    auto it = routes_.find(from);
    // Both checks come before any change, so after a false the route is still filed under `from`
    // and can be removed there.
    if (it == routes_.end() || routes_.contains(to))
        return false;
    auto route = std::move(it->second);
    routes_.erase(it);
    routes_.emplace(to, std::move(route));
    return true;
}

bool Routes::contains(const Key& key) const {
    std::lock_guard lock(mutex_);
    return routes_.contains(key);
}

namespace {

address unspecified_like(const address& a) {
    if (a.is_v4())
        return asio::ip::address_v4::any();
    return asio::ip::address_v6::any();
}

} // namespace

const Routes::Route* Routes::find_locked(const address& connected, std::uint16_t port) const {
    auto any = unspecified_like(connected);
    for (const Key& key : {Key{connected, port}, Key{any, port}, Key{connected, 0}, Key{any, 0}}) {
        auto it = routes_.find(key);
        if (it != routes_.end())
            return &it->second;
    }
    return nullptr;
}

std::optional<Routes::Route> Routes::choose(const address& connected, std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    // The route is copied out, so its shared pointers stay valid after the lock is gone.
    if (auto route = find_locked(connected, port))
        return *route;
    return std::nullopt;
}

void Routes::receive(PendingOpen pending, const std::string& connected_address, std::uint32_t connected_port,
                     async::Semaphore& forwarding_permits) {
    boost::system::error_code ec;
    auto connected = asio::ip::make_address(connected_address, ec);
    // Checked before the narrowing below: 65536 would become 0 and could then match a port-0
    // route.
    if (ec || connected_port > 65535)
        return;
    auto port = static_cast<std::uint16_t>(connected_port);
    std::lock_guard lock(mutex_);
    const Route* route = find_locked(connected, port);
    if (!route || !route->queue)
        return;
    // A permit is taken only once a route is found, so channels that belong to no tunnel use none
    // up.
    auto permit = forwarding_permits.try_acquire();
    if (!permit) {
        route->status->error("Sixteen forwarding connections are already active");
        return;
    }
    // Active's constructor does not count itself and its destructor subtracts one, so the add has
    // to come first. If the push fails, `incoming` dies here and the count and permit are given
    // back.
    route->status->active.fetch_add(1);
    Incoming incoming{std::move(pending), Active(route->status, std::move(*permit)), port};
    (void)route->queue->try_push(incoming);
}

} // namespace remote

// ---- setup ----

namespace {

using remote::Incoming;
using remote::RouteQueue;
using remote::Routes;

// The session's routes, installed by its first remote forward.
std::shared_ptr<Routes> routes_of(Session& session) {
    auto installed =
        SessionAccess(session).forwarded_channels().installed_or([] { return std::make_shared<Routes>(); });
    // The slot holds nothing but this module's routes.
    return std::static_pointer_cast<Routes>(installed);
}

constexpr const char* kSessionClosed = "Session is closed";

// For IPv4 the whole 127 block counts. For IPv6 only the one loopback address does, so an
// IPv4-mapped loopback address is treated as exposed and needs allow_exposure.
bool is_loopback(const address& a) {
    if (a.is_v4())
        return a.to_v4().to_bytes()[0] == 127;
    return a.to_v6() == asio::ip::address_v6::loopback();
}

void check_device_destination(const std::string& host, std::uint16_t port) {
    try {
        check_destination(host, port);
    } catch (const Error&) {
        throw Error("Invalid device destination");
    }
}

// Until set-up has finished, a failure takes the route out again and ends the SSH connection, whose
// state the unanswered or refused request has left unknown.
struct Opening {
    std::shared_ptr<Session> session;
    // The key the route is filed under at the moment. It has to follow a rekey, or the destructor
    // would look under the old key and leave the route behind.
    Routes::Key key;
    bool armed = true;
    ~Opening() {
        if (!armed)
            return;
        routes_of(*session)->remove(key);
        // A destructor cannot await session->close(), so the connection is ended through its
        // token.
        session->token().cancel();
    }
};

// Takes the client handle for the whole request, so channel opens and global requests take turns.
template <class T, class F>
asio::awaitable<std::optional<T>> with_client(std::shared_ptr<Session> session, F request) {
    // The handle lives until the coroutine ends, so the lock covers the whole run of the request
    // and not just the fetch of the client.
    auto handle = co_await SessionAccess(*session).client_handle().lock();
    auto client = *handle;
    if (!client)
        co_return std::nullopt;
    co_return co_await client->run(request(client));
}

// The requests are named before they are awaited (see common/async/async.hpp).
asio::awaitable<std::optional<long>> request_listener(std::shared_ptr<Session> session, std::string bind,
                                                      std::uint16_t port) {
    // Capturing by reference is sound here because `bind` and `port` are parameters held in this
    // coroutine's frame, which outlives the awaited request.
    auto listen = [&](std::shared_ptr<session::Client> c) {
        return c->listen_forward(bind, port);
    };
    auto op = with_client<std::optional<long>>(session, listen);
    auto result = co_await std::move(op);
    // The outer optional is empty without a client, the inner one without a port from the request.
    // Both become nullopt, since the caller ends the connection either way.
    co_return result ? *result : std::nullopt;
}

asio::awaitable<bool> cancel_listener(std::shared_ptr<Session> session, std::string bind,
                                      std::uint16_t port) {
    auto cancel = [&](std::shared_ptr<session::Client> c) {
        return c->cancel_forward(bind, port);
    };
    auto op = with_client<bool>(session, cancel);
    auto result = co_await std::move(op);
    co_return result.value_or(false);
}

// A TCP connection to the device destination, name resolution included.
asio::awaitable<asio::ip::tcp::socket> connect_device(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto found = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    asio::ip::tcp::socket socket(ex);
    // Tries the resolved addresses in turn until one connects, and throws if none does.
    co_await asio::async_connect(socket, found, asio::use_awaitable);
    co_return socket;
}

// Connects to the device destination first and accepts the channel afterwards, so a destination
// that cannot be reached is seen by the server as a refused open and not as a connection that
// closes at once.
asio::awaitable<void> remote_flow(Incoming incoming, std::shared_ptr<Session> session, std::string host,
                                  std::uint16_t port, async::CancellationToken token,
                                  std::shared_ptr<Status> status) {
    auto connect = session::detail::bounded(connect_device(host, port), kDeviceConnectBound,
                                            "Device destination timed out");
    // The || operator waits for the first side to succeed, and an exception does not count as
    // success. capture turns a failed connect into a value; without it the flow would sit until
    // the tunnel is cancelled.
    auto result = co_await (token.cancelled() || session::detail::capture(std::move(connect)));
    if (result.index() == 0)
        co_return; // the open is refused as `incoming` goes
    std::optional<asio::ip::tcp::socket> device;
    try {
        device.emplace(std::get<1>(result).get());
    } catch (...) {
        status->error("Device destination refused or timed out");
        co_return;
    }
    boost::system::error_code ec;
    // Cancellation may arrive just as the connect wins, so it is checked once more before the
    // channel is accepted.
    if (token.is_cancelled()) {
        device->close(ec);
        co_return;
    }
    device->set_option(asio::ip::tcp::no_delay(true), ec);
    auto channel = co_await incoming.pending.accept(detail::kForwardWindow);
    if (!channel) {
        // The connection is gone: nothing the device received can be taken for complete.
        device->set_option(asio::socket_base::linger(true, 0), ec);
        // With linger on and a time of zero, this close sends a reset instead of a FIN.
        device->close(ec);
        co_return;
    }
    // A connection that got through clears an earlier error from the status, unless a newer one
    // was recorded after it was accepted for forwarding.
    incoming.active.carried();
    co_await pump(session, *device, token, status, std::move(channel));
    // `incoming.active` ends with this task, and with it the permit.
}

struct RemoteWorker : std::enable_shared_from_this<RemoteWorker> {
    // The parameter `token` is moved from before `wake` is built, hence this->token. Members are
    // initialised in declaration order, so `token` must stay ahead of `wake`, and `session` and
    // `wake` ahead of `flows`.
    RemoteWorker(asio::any_io_executor ex, std::shared_ptr<Session> session, Routes::Key key,
                 std::string device_host, std::uint16_t device_port, async::Permit permit,
                 async::CancellationToken token, std::shared_ptr<RouteQueue> queue,
                 std::shared_ptr<Status> status, async::OneShot<bool>::Sender done)
        : strand(asio::make_strand(ex))
        , session(std::move(session))
        , key(std::move(key))
        , device_host(std::move(device_host))
        , device_port(device_port)
        , permit(std::move(permit))
        , token(std::move(token))
        , wake(this->token.child())
        , queue(std::move(queue))
        , status(std::move(status))
        , done(std::move(done)) {}

    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<Session> session;
    Routes::Key key; // bind address and effective port
    std::string device_host;
    std::uint16_t device_port;
    async::Permit permit;
    async::CancellationToken token;
    async::CancellationToken wake; // cancelled with the tunnel, or when a flow broke
    std::shared_ptr<RouteQueue> queue;
    std::shared_ptr<Status> status;
    async::OneShot<bool>::Sender done;
    detail::Flows flows{session, wake};

    asio::awaitable<void> run() {
        co_await serve();
        co_await shut_down();
    }

    asio::awaitable<void> serve() {
        for (;;) {
            if (token.is_cancelled())
                co_return;
            // Looked at on each pass, because a broken flow cancels `wake` but not `token`.
            if (flows.broken()) {
                status->error("Remote forwarding worker failed; parent connection closed");
                co_await flows.close_session();
                co_return;
            }
            // Read before the pop: a push that lands between an empty pop and the wait has then
            // already moved the version past `seen`, and the wait ends at once instead of missing
            // it.
            auto seen = queue->version();
            if (auto incoming = queue->try_pop()) {
                take(std::move(*incoming));
                continue;
            }
            // Reached without a cancelled token when the queue was closed from outside, as
            // Routes::remove does.
            if (queue->closed())
                co_return;
            co_await (wake.cancelled() || queue->changed(seen));
        }
    }

    void take(Incoming incoming) {
        // A channel matched through a port-0 route may carry any port. If the server chose 40123
        // and a channel queued before the rekey says 40999, it is refused here by letting
        // `incoming` go.
        if (incoming.port != key.second) {
            status->error("Unrequested remote forwarding port rejected");
            return;
        }
        flows.spawn(strand,
                    remote_flow(std::move(incoming), session, device_host, device_port, token, status),
                    shared_from_this());
    }

    // A listener the server has not confirmed as stopped could go on accepting for a tunnel that
    // no longer exists, so a refusal, an exception or a timeout closes the whole connection.
    asio::awaitable<void> stop_listener() {
        if (session->is_closed())
            co_return;
        bool confirmed = false;
        try {
            auto cancel = cancel_listener(session, key.first.to_string(), key.second);
            confirmed = co_await session::detail::bounded(std::move(cancel), kRemoteCancelBound,
                                                          "Remote listener stop timed out");
        } catch (...) {
        }
        if (!confirmed) {
            status->error("Remote listener stop unconfirmed; parent connection closed");
            co_await flows.close_session();
        }
    }

    asio::awaitable<void> shut_down() {
        (void)queue->close(); // what still waits is refused here
        co_await stop_listener();
        status->listening.store(false);
        // Cancelled after the listener is dealt with, so flows are told to end once no new ones
        // can be queued.
        token.cancel();
        co_await flows.drain(*status, "Remote forwarding shutdown timed out; parent connection closed");
        // The route stays until the flows are drained. Until then the key counts as taken, and
        // late channels meet a closed queue and are refused.
        routes_of(*session)->remove(key);
        // Route and permit are given back before `done` is sent, so whoever waits for it can open
        // the same listener again at once.
        permit.release();
        done.send(true);
    }
};

} // namespace

address parse_bind_address(const std::string& text) {
    boost::system::error_code ec;
    auto parsed = asio::ip::make_address(text, ec);
    // An IPv6 scope id picks an interface of the local machine and has no meaning on the server,
    // so such addresses are rejected.
    if (ec || (parsed.is_v6() && parsed.to_v6().scope_id() != 0))
        throw Error("Use an IP address for the server listener");
    return parsed;
}

asio::awaitable<std::unique_ptr<LocalTunnel>> remote_tunnel(std::shared_ptr<Session> session,
                                                            address bind_address, std::uint16_t bind_port,
                                                            std::string device_host,
                                                            std::uint16_t device_port, bool allow_exposure) {
    if (!is_loopback(bind_address) && !allow_exposure)
        throw Error("Confirm non-loopback server exposure before opening this listener");
    check_device_destination(device_host, device_port);
    if (session->is_closed() || session->token().is_cancelled())
        throw Error(kSessionClosed);
    // Held as a local until the worker takes it over, so each throw in between gives it back.
    auto permit = SessionAccess(*session).listener_permits().try_acquire();
    if (!permit)
        throw Error("Four tunnel listeners are already open");
    auto status = std::make_shared<Status>();
    auto route = Routes::route_for(status);
    auto queue = route.queue;
    Routes::Key requested{bind_address, bind_port};
    // Registered before the request goes out, because the server may open a channel as soon as its
    // listener is up.
    if (!routes_of(*session)->add(requested, std::move(route)))
        throw Error("This server listener is already requested");
    // Created only after add succeeded. After a failed add the key belongs to another tunnel,
    // whose route must not be removed.
    Opening opening{session, requested};

    auto text = bind_address.to_string();
    std::optional<long> reported;
    try {
        auto listen = request_listener(session, text, bind_port);
        reported = co_await session::detail::bounded(std::move(listen), kRemoteListenBound,
                                                     "Remote forwarding request timed out");
    } catch (...) {
    }
    // Exceptions and timeouts end up here too. The server may have opened the listener without our
    // knowing, so the connection is closed.
    if (!reported) {
        co_await session->close();
        throw Error("Server refused or did not confirm remote forwarding; SSH connection closed");
    }
    // A port is reported only when the server had to choose one. For a request for 8080 the reply
    // must be 0; for a request for 0, a reply of 40123 is valid and 0 is not.
    bool valid = bind_port != 0 ? *reported == 0 : (*reported >= 1 && *reported <= 65535);
    if (!valid) {
        co_await session->close();
        throw Error("Invalid remote listener confirmation; SSH connection closed");
    }
    auto effective = bind_port != 0 ? bind_port : static_cast<std::uint16_t>(*reported);
    Routes::Key key{bind_address, effective};
    // On failure `opening` still holds the requested key, so it removes this tunnel's route and
    // not the one already using the effective port.
    if (!routes_of(*session)->rekey(requested, key))
        throw Error("Server reused an active remote listener");
    opening.key = key;

    auto token = session->token().child();
    async::OneShot<bool> done;
    // Set before the worker starts, so it cannot overwrite the false that the worker stores when
    // it shuts down.
    status->listening.store(true);
    auto ex = co_await asio::this_coro::executor;
    auto worker = std::make_shared<RemoteWorker>(ex, session, key, std::move(device_host), device_port,
                                                 std::move(*permit), token, queue, status, done.sender());
    asio::co_spawn(
        worker->strand, [worker]() { return worker->run(); }, asio::detached);
    // From here on the worker removes the route and gives back the permit.
    opening.armed = false;
    co_return std::make_unique<LocalTunnel>(asio::ip::tcp::endpoint(bind_address, effective), token, status,
                                            done);
}

} // namespace tolvane::connection_core::tunnels
