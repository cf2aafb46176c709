// A local tunnel's listener on 127.0.0.1 and the worker that admits its connections.
#include "flows.hpp"
#include "forward.hpp"
#include "session/access.hpp"
#include "session/awaiting.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::connection_core::tunnels {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using session::SessionAccess;

namespace {

// Binds a loopback port for a session and turns each accepted connection into a forwarding flow. A
// worker on its own strand runs the accept loop and then the shutdown; the LocalTunnel handed to
// the caller shares its token, status and one-shot result. Cancelling that token ends accepting,
// and the result is sent only after the flows have drained, which is what closing the tunnel waits
// for.
struct Worker : std::enable_shared_from_this<Worker> {
    Worker(asio::any_io_executor ex, asio::ip::tcp::acceptor listener, async::Permit permit,
           async::CancellationToken token, std::shared_ptr<Status> status, std::shared_ptr<Session> session,
           ForwardTarget target, async::OneShot<bool>::Sender done)
        : strand(asio::make_strand(ex))
        , listener(std::move(listener))
        , permit(std::move(permit))
        , token(std::move(token))
        , wake(this->token.child())
        , status(std::move(status))
        , session(std::move(session))
        , target(std::move(target))
        , done(std::move(done)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::ip::tcp::acceptor listener;
    async::Permit permit;
    async::CancellationToken token;
    async::CancellationToken wake; // cancelled with the tunnel, or when a connection task broke
    std::shared_ptr<Status> status;
    std::shared_ptr<Session> session;
    ForwardTarget target;
    async::OneShot<bool>::Sender done;
    // Built from `session` and `wake`, so it must stay declared after both: members are
    // initialised in declaration order.
    detail::Flows flows{session, wake};

    asio::awaitable<void> run() {
        co_await accept_loop();
        co_await shut_down();
    }

    // Returning is the only way out to `shut_down`, whether the tunnel was cancelled, a flow broke
    // or accepting failed.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            if (token.is_cancelled())
                co_return;
            // Must be tested before waiting again: `wake` stays cancelled after a flow fails, so
            // the wait below would end at once, every time.
            if (flows.broken()) {
                status->error("Forwarding worker failed; parent connection closed");
                co_await flows.close_session();
                co_return;
            }
            // Index 0 means `wake` won and the pending accept was abandoned; the top of the loop
            // then finds out whether the tunnel or a flow caused it. Index 1 holds the accept's
            // outcome, whose error `get()` rethrows inside the try.
            auto accepted = co_await (wake.cancelled() ||
                                      session::detail::capture(listener.async_accept(asio::use_awaitable)));
            if (accepted.index() == 0)
                continue;
            asio::ip::tcp::socket stream(strand);
            try {
                stream = std::get<1>(accepted).get();
            } catch (...) {
                // An accept that fails while the tunnel is being cancelled is an ordinary end and
                // records no error.
                if (token.is_cancelled())
                    co_return;
                status->error("Local tunnel listener failed");
                co_return;
            }
            admit(std::move(stream));
        }
    }

    // Never waits for a permit: a connection over the limit is closed at once, and the loop goes
    // on accepting.
    void admit(asio::ip::tcp::socket stream) {
        auto taken = SessionAccess(*session).forwarding_permits().try_acquire();
        if (!taken) {
            status->error("Sixteen forwarding connections are already active");
            boost::system::error_code ec;
            stream.close(ec);
            return;
        }
        boost::system::error_code ec;
        auto peer = stream.remote_endpoint(ec);
        status->active.fetch_add(1);
        Active active(status, std::move(*taken));
        // The flow gets `token`, not `wake`, so one failing flow doesn't cancel its siblings
        // through it. The completion handler in `Flows` uses a raw pointer into this worker, hence
        // the shared owner.
        flows.spawn(
            strand,
            detail::forward(std::move(stream), peer, target, session, token, status, std::move(active)),
            shared_from_this());
    }

    // The order matters: the port closes first so no flow can be added, then the token stops the
    // running ones, which is needed when the loop ended on a listener failure. The listener permit
    // is held until the drain is over, and `done` goes last.
    asio::awaitable<void> shut_down() {
        boost::system::error_code ec;
        listener.close(ec);
        status->listening.store(false);
        token.cancel();
        co_await flows.drain(*status, "Forwarding shutdown timed out; parent connection closed");
        permit.release();
        done.send(true);
    }
};

} // namespace

LocalTunnel::LocalTunnel(asio::ip::tcp::endpoint address, async::CancellationToken token,
                         std::shared_ptr<Status> state, async::OneShot<bool> done)
    : address_(std::move(address))
    , token_(std::move(token))
    , state_(std::move(state))
    , done_(std::move(done)) {}

asio::awaitable<void> LocalTunnel::close() {
    cancel();
    auto finished = co_await done_.wait();
    if (!finished)
        throw Error("Tunnel worker ended unexpectedly");
}

asio::awaitable<std::unique_ptr<LocalTunnel>>
local_tunnel(std::shared_ptr<Session> session, std::uint16_t local_port,
             std::optional<std::pair<std::string, std::uint16_t>> destination) {
    // Without a destination, each connection names its own through SOCKS5.
    ForwardTarget target = SocksTarget{};
    if (destination) {
        check_destination(destination->first, destination->second);
        target = FixedTarget{destination->first, destination->second};
    }
    co_return co_await forward_listener(std::move(session), std::move(target), local_port);
}

asio::awaitable<std::unique_ptr<LocalTunnel>>
forward_listener(std::shared_ptr<Session> session, ForwardTarget target, std::uint16_t local_port) {
    if (session->is_closed() || session->token().is_cancelled())
        throw Error(detail::kSessionClosed);
    auto permit = SessionAccess(*session).listener_permits().try_acquire();
    if (!permit)
        throw Error("Four tunnel listeners are already open");
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor listener(ex);
    try {
        asio::ip::tcp::endpoint wanted(asio::ip::address_v4::loopback(), local_port);
        listener.open(wanted.protocol());
        listener.set_option(asio::socket_base::reuse_address(true));
        listener.bind(wanted);
        listener.listen();
    } catch (const boost::system::system_error& e) {
        throw Error("Local tunnel port could not be bound", Error(e.code().message()));
    }
    // Asked again because nothing holds the session open while the port is being bound.
    if (session->is_closed() || session->token().is_cancelled())
        throw Error(detail::kSessionClosed);
    boost::system::error_code ec;
    // Reads back the real port: for `local_port` 0 the system picks a free one.
    auto address = listener.local_endpoint(ec);
    if (ec)
        throw Error(ec.message());
    auto token = session->token().child();
    auto status = std::make_shared<Status>();
    // Set before the worker starts, so it can't overwrite the false that `shut_down` stores.
    status->listening.store(true);
    async::OneShot<bool> done;
    auto worker = std::make_shared<Worker>(ex, std::move(listener), std::move(*permit), token, status,
                                           session, std::move(target), done.sender());
    // The lambda's copy of `worker` keeps the object alive while `run` executes, since the member
    // coroutine itself holds only `this`.
    asio::co_spawn(
        worker->strand, [worker]() { return worker->run(); }, asio::detached);
    co_return std::make_unique<LocalTunnel>(address, token, status, done);
}

} // namespace tolvane::connection_core::tunnels
