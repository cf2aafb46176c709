#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include "../session/access.hpp"
#include "../session/awaiting.hpp"
#include "flows.hpp"
#include "tolvane/common/async/watch.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/connection_core/socks/socks.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <sys/socket.h>

namespace tolvane::connection_core::tunnels {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using session::Channel;
using session::Client;
using session::SessionAccess;

namespace {

constexpr const char* kSessionClosed = "Session is closed";
// What the download direction takes from the channel's inbox for one write to the local socket: the
// whole inbox (it holds at most 256 KiB), so a fast local reader costs one system call per inbox.
constexpr std::size_t kDownloadBatch = 256 * 1024;
// The upload reads at most kUploadBuffer at a time and sends what one turn of reads found as one channel
// write, through the one 8 KiB upload buffer a forwarded connection is allowed.
constexpr std::size_t kUploadGather = kUploadBuffer;
// Upload writes in a row before the strand is handed on (up to 256 KiB).
constexpr int kUploadTurn = 8;

// ---- destination check ----

// ---- the close of a local socket ----

// A stream that was cut short is reset, so the local program cannot take it for a complete one; a clean
// end keeps the ordinary close (FIN).
void close_local(asio::ip::tcp::socket& stream, bool clean) {
    boost::system::error_code ec;
    if (!stream.is_open())
        return;
    if (!clean)
        stream.set_option(asio::socket_base::linger(true, 0), ec);
    stream.close(ec);
}

// ---- the pump ----

// The pump's one reason to look again (its channel had news, its upload ended, its token was cancelled),
// on the client's strand. A signal that finds nobody waiting is kept for the next wait.
struct Wake {
    explicit Wake(const Client::Strand& strand)
        : timer(strand, asio::steady_timer::time_point::max()) {}
    void signal() {
        signalled = true;
        if (waiting)
            timer.cancel();
    }
    asio::steady_timer timer;
    bool signalled = false;
    bool waiting = false;
};

asio::awaitable<void> sleep_until_woken(std::shared_ptr<Wake> wake) {
    if (!wake->signalled) {
        wake->waiting = true;
        auto [ec] = co_await wake->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        wake->waiting = false;
    }
    wake->signalled = false;
}

// The bound of a write to the local socket: a batch taken from the channel must be written whole within
// kLocalWriteBound. One timer per connection, armed only while a write waits for the socket and re-armed
// at most once per bound, so a fast reader costs no timer at all.
class WriteDeadline : public std::enable_shared_from_this<WriteDeadline> {
public:
    explicit WriteDeadline(const Client::Strand& strand)
        : timer_(strand) {}

    void begin_batch() { deadline_ = asio::steady_timer::clock_type::now() + kLocalWriteBound; }
    // While set, the batch waits for the socket; that wait goes to `slot()`, which the bound cancels.
    void waiting(bool waiting) {
        waiting_ = waiting;
        if (waiting_ && !armed_)
            arm();
    }
    asio::cancellation_slot slot() { return cancel_.slot(); }
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

private:
    void arm() {
        armed_ = true;
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->fired(ec); });
    }
    void fired(boost::system::error_code ec) {
        armed_ = false;
        if (ec || stopped_ || !waiting_)
            return;
        if (asio::steady_timer::clock_type::now() >= deadline_)
            cancel_.emit(asio::cancellation_type::terminal);
        else
            arm(); // a later batch waits now
    }

    asio::steady_timer timer_;
    asio::cancellation_signal cancel_;
    asio::steady_timer::time_point deadline_;
    bool waiting_ = false;
    bool armed_ = false;
    bool stopped_ = false;
};

class Pump {
public:
    Pump(std::shared_ptr<Session> session, asio::ip::tcp::socket& stream, async::CancellationToken token,
         std::shared_ptr<Status> status, std::shared_ptr<Channel> channel, std::shared_ptr<Client> client)
        : session_(std::move(session))
        , stream_(stream)
        , token_(std::move(token))
        , watch_(token_.child())
        , status_(std::move(status))
        , channel_(std::move(channel))
        , client_(std::move(client))
        , wake_(std::make_shared<Wake>(client_->strand()))
        , deadline_(std::make_shared<WriteDeadline>(client_->strand())) {}

    struct Result {
        bool clean = false;         // both directions ended as they should
        bool close_session = false; // the channel's state is unknown
    };

    // Runs on the client's strand.
    asio::awaitable<Result> run() {
        channel_->set_activity_hook([wake = wake_] { wake->signal(); });
        boost::system::error_code ec;
        stream_.non_blocking(true,
                             ec); // writes are tried at once and waited for only when the socket is full
        start_upload();
        watch_token();
        try {
            co_await copy_down();
        } catch (...) {
            clean_ = false;
        }
        deadline_->stop();
        co_await stop_upload();
        bool acknowledged = true;
        if (!channel_->remote_closed() && !client_->ended()) {
            const bool answered = co_await close_handshake();
            acknowledged = answered;
        }
        channel_->set_activity_hook(nullptr);
        channel_->release();
        watch_.cancel(); // ends the token watch, and only that: the token may be the whole tunnel's
        co_return Result{clean_ && acknowledged, !acknowledged};
    }

private:
    void start_upload() {
        auto self = this;
        asio::co_spawn(client_->strand(), upload(),
                       asio::bind_cancellation_slot(upload_cancel_.slot(), [self](std::exception_ptr e) {
                           self->upload_failed_ = self->upload_failed_ || e != nullptr;
                           self->upload_running_ = false;
                           self->wake_->signal();
                       }));
    }

    // At most kUploadBuffer per read; what the reads of one turn found (up to kUploadGather) goes out as
    // one channel write, from the same buffer every time. Reads are tried at once and waited for only
    // when the socket is empty; a local program that keeps sending lets the strand's other work in after
    // every kUploadTurn writes.
    asio::awaitable<void> upload() {
        for (int writes = 1;; ++writes) {
            auto got = gather_upload();
            if (got.bytes > 0)
                co_await channel_->write_all(
                    std::span<const unsigned char>(upload_buffer_.data(), got.bytes));
            if (got.ended)
                break;
            if (got.bytes == 0) {
                auto [waited] = co_await stream_.async_wait(asio::socket_base::wait_read,
                                                            asio::as_tuple(asio::use_awaitable));
                if (waited)
                    throw Error(waited.message());
            } else if (writes % kUploadTurn == 0) {
                co_await asio::post(client_->strand(), asio::use_awaitable);
            }
        }
        channel_->send_eof();
        upload_done_ = true;
    }

    struct Gathered {
        std::size_t bytes = 0;
        bool ended = false; // the local program's end of data followed them
    };

    // Reads what the local socket holds now into the upload buffer, kUploadBuffer at a time.
    Gathered gather_upload() {
        Gathered got;
        while (got.bytes + kUploadBuffer <= upload_buffer_.size()) {
            boost::system::error_code ec;
            auto n = stream_.read_some(asio::buffer(upload_buffer_.data() + got.bytes, kUploadBuffer), ec);
            got.bytes += n;
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec == asio::error::eof) {
                got.ended = true;
                break;
            }
            if (ec)
                throw Error(ec.message());
        }
        return got;
    }

    void watch_token() {
        asio::co_spawn(
            client_->strand(),
            [token = watch_, wake = wake_]() -> asio::awaitable<void> {
                co_await token.cancelled();
                wake->signal();
            },
            asio::detached);
    }

    // The download direction, and the loop that watches the others: cancellation first, then the upload's
    // end, then the channel.
    asio::awaitable<void> copy_down() {
        for (;;) {
            if (token_.is_cancelled())
                co_return;
            if (!upload_running_ && !upload_seen_) {
                upload_seen_ = true;
                if (upload_failed_) {
                    status_->error("Forwarded upload interrupted; no traffic replayed");
                    co_return;
                }
                if (server_eof_) {
                    clean_ = true;
                    co_return;
                }
            }
            auto batch = channel_->peek_available(kDownloadBatch).size();
            if (batch > 0) {
                const bool written = co_await write_local(batch);
                if (!written) {
                    status_->error("Local forwarded reader stopped accepting data");
                    co_return;
                }
                continue;
            }
            if (channel_->remote_eof() && !server_eof_) {
                server_eof_ = true;
                if (!half_close_local())
                    co_return;
                if (upload_done_) {
                    clean_ = true;
                    co_return;
                }
                continue;
            }
            if (channel_->remote_closed()) {
                // The server is done with the stream; it is complete for the local program only when
                // the server's end of data came first.
                clean_ = server_eof_;
                co_return;
            }
            if (channel_->finished())
                co_return;
            co_await sleep_until_woken(wake_);
        }
    }

    // Writes the first `batch` bytes the channel holds straight from its inbox, whole, within the bound.
    // Nothing of the inbox is kept across a wait: data arriving meanwhile may move it.
    asio::awaitable<bool> write_local(std::size_t batch) {
        deadline_->begin_batch();
        while (batch > 0) {
            auto bytes = channel_->peek_available(batch);
            if (bytes.empty())
                co_return false; // the connection went while the socket was full
            boost::system::error_code ec;
            auto n = stream_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
            if (n > 0) {
                channel_->consume(n);
                batch -= n;
                continue;
            }
            if (ec != asio::error::would_block && ec != asio::error::try_again)
                co_return false;
            deadline_->waiting(true);
            auto [waited] = co_await stream_.async_wait(
                asio::socket_base::wait_write,
                asio::bind_cancellation_slot(deadline_->slot(), asio::as_tuple(asio::use_awaitable)));
            deadline_->waiting(false);
            if (waited)
                co_return false;
        }
        co_return true;
    }

    bool half_close_local() {
        boost::system::error_code ec;
        stream_.shutdown(asio::socket_base::shutdown_send, ec);
        return !ec;
    }

    // The upload references the channel and this object: it must have ended before either goes. Once
    // cancelled it ends at its next step, so yielding the strand until then is short.
    asio::awaitable<void> stop_upload() {
        if (upload_running_)
            upload_cancel_.emit(asio::cancellation_type::terminal);
        while (upload_running_)
            co_await asio::post(client_->strand(), asio::use_awaitable);
    }

    // Sends CLOSE and waits for the server's, discarding what still arrives. libssh answers the channel's
    // requests and window changes itself, so only data reaches us here, and data in flight before the
    // server saw our CLOSE is normal: only the time bound applies.
    asio::awaitable<bool> close_handshake() {
        auto handshake = [this]() -> asio::awaitable<void> {
            channel_->send_close();
            for (;;) {
                if (channel_->remote_closed())
                    co_return;
                auto discard = channel_->peek_available(kDownloadBatch).size();
                if (discard > 0) {
                    channel_->consume(discard);
                    continue;
                }
                if (client_->ended())
                    throw Error("Transport ended without peer CLOSE");
                co_await sleep_until_woken(wake_);
            }
        };
        bool answered = false;
        try {
            answered = co_await session::detail::within(handshake(), kCloseHandshakeBound);
        } catch (...) {
        }
        if (!answered)
            status_->error("Forwarding close was not acknowledged; parent connection closed");
        co_return answered;
    }

    std::shared_ptr<Session> session_;
    asio::ip::tcp::socket& stream_;
    async::CancellationToken token_;
    async::CancellationToken watch_; // cancelled with `token_`, or by this pump once it is done
    std::shared_ptr<Status> status_;
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<Client> client_;
    std::shared_ptr<Wake> wake_;
    std::shared_ptr<WriteDeadline> deadline_;
    std::array<unsigned char, kUploadGather> upload_buffer_;
    asio::cancellation_signal upload_cancel_;
    bool upload_running_ = true;
    bool upload_failed_ = false;
    bool upload_done_ = false;
    bool upload_seen_ = false;
    bool server_eof_ = false;
    bool clean_ = false;
};

} // namespace

void check_destination(const std::string& host, std::uint16_t port) {
    bool ok = port != 0 && !host.empty() && host.size() <= 253;
    for (std::size_t at = 0; ok && at < host.size();) {
        auto cp = text::next_scalar(host, at);
        ok = cp && *cp != ' ' && !text::is_control(*cp) && !text::is_white_space(*cp);
    }
    if (!ok)
        throw Error("Invalid tunnel destination");
}

// ---- Status, Active ----

void Status::error(const std::string& sentence) {
    std::lock_guard lock(mutex_);
    last_error_ = sentence;
}

TunnelStatus Status::snapshot() const {
    TunnelStatus s;
    s.listening = listening.load();
    s.active_connections = active.load();
    std::lock_guard lock(mutex_);
    s.last_error = last_error_;
    return s;
}

Active::Active(std::shared_ptr<Status> status, async::Permit permit)
    : status_(std::move(status))
    , permit_(std::move(permit)) {}

Active::~Active() {
    if (status_)
        status_->active.fetch_sub(1);
}

// ---- pump ----

asio::awaitable<void> pump(std::shared_ptr<Session> session, asio::ip::tcp::socket& stream,
                           async::CancellationToken token, std::shared_ptr<Status> status,
                           std::shared_ptr<Channel> channel) {
    auto client = channel->client();
    auto body = [&]() -> asio::awaitable<Pump::Result> {
        Pump p(session, stream, token, status, std::move(channel), client);
        co_return co_await p.run();
    };
    auto result = co_await client->run(body());
    close_local(stream, result.clean);
    if (result.close_session)
        co_await session->close();
}

// ---- one forwarded connection ----

namespace {

using ChannelHandle = std::shared_ptr<Channel>;

// The channel is only ever touched on its client's strand, its destruction included.
asio::awaitable<ChannelHandle> open_on_strand(std::shared_ptr<Client> client, std::string host,
                                              std::uint16_t port, std::string originator,
                                              std::uint16_t originator_port) {
    auto channel =
        co_await client->open_direct_tcpip(host, port, originator, originator_port, detail::kForwardWindow);
    co_return ChannelHandle(channel.release(), [strand = client->strand()](Channel* c) {
        asio::post(strand, [c] { delete c; });
    });
}

// The handle is held only to learn the current connection: opens of several forwarded connections are
// outstanding at once, each waiting for its own reply, as the connection's global requests take turns
// inside the client.
asio::awaitable<ChannelHandle> open_channel(std::shared_ptr<Session> session, std::string host,
                                            std::uint16_t port, asio::ip::tcp::endpoint peer) {
    std::shared_ptr<Client> client;
    {
        auto handle = co_await SessionAccess(*session).client_handle().lock();
        client = *handle;
    }
    if (!client)
        throw Error(kSessionClosed);
    co_return co_await client->run(
        open_on_strand(client, std::move(host), port, peer.address().to_string(), peer.port()));
}

struct Destination {
    std::string host;
    std::uint16_t port = 0;
};

// The SOCKS request, or nullopt once the connection is to end (cancelled, or refused and recorded).
asio::awaitable<std::optional<Destination>> negotiate(asio::ip::tcp::socket& stream,
                                                      const async::CancellationToken& token, Status& status) {
    auto request =
        session::detail::bounded(socks::request(stream), kSocksNegotiationBound, "SOCKS request timed out");
    auto result = co_await (token.cancelled() || session::detail::capture(std::move(request)));
    if (result.index() == 0)
        co_return std::nullopt;
    try {
        auto d = std::get<1>(result).get();
        co_return Destination{std::move(d.host), d.port};
    } catch (...) {
        status.error("SOCKS request rejected or timed out");
        co_return std::nullopt;
    }
}

asio::awaitable<bool> send_reply(asio::ip::tcp::socket& stream, unsigned char code) {
    try {
        co_return co_await session::detail::within(socks::reply(stream, code), kSocksReplyBound);
    } catch (...) {
        co_return false;
    }
}

asio::awaitable<void> forward(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer,
                              ForwardTarget target, std::shared_ptr<Session> session,
                              async::CancellationToken token, std::shared_ptr<Status> status, Active active) {
    bool socks = std::holds_alternative<SocksTarget>(target);
    Destination destination;
    if (socks) {
        auto requested = co_await negotiate(stream, token, *status);
        if (!requested) {
            // A refusal was answered on the stream; that answer must reach the client, so no reset.
            close_local(stream, !token.is_cancelled());
            co_return;
        }
        destination = std::move(*requested);
    } else {
        auto& fixed = std::get<FixedTarget>(target);
        destination = {fixed.host, fixed.port};
    }

    asio::steady_timer bound(co_await asio::this_coro::executor, kChannelOpenBound);
    auto opened =
        co_await (session::detail::capture(open_channel(session, destination.host, destination.port, peer)) ||
                  bound.async_wait(asio::use_awaitable));
    if (opened.index() == 1) {
        status->error("Forwarding open timed out; parent connection closed");
        close_local(stream, false);
        co_await session->close();
        co_return;
    }
    ChannelHandle channel;
    try {
        channel = std::get<0>(opened).get();
    } catch (...) {
    }
    if (!channel) {
        status->error("Server refused or could not open the forwarding channel");
        if (socks)
            co_await send_reply(stream, socks::kGeneralFailure);
        close_local(stream, true);
        co_return;
    }

    auto pump_token = token.child();
    if (socks && !token.is_cancelled() && !co_await send_reply(stream, socks::kSucceeded)) {
        status->error("SOCKS client did not accept the connection reply");
        pump_token.cancel();
    }
    if (socks && token.is_cancelled())
        pump_token.cancel();
    co_await pump(session, stream, pump_token, status, std::move(channel));
    // `active` ends with this task: the connection counts until its socket is closed.
    (void)active;
}

// ---- the listener worker ----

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
    detail::Flows flows{session, wake};

    asio::awaitable<void> run() {
        co_await accept_loop();
        co_await shut_down();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            if (token.is_cancelled())
                co_return;
            if (flows.broken()) {
                status->error("Forwarding worker failed; parent connection closed");
                co_await flows.close_session();
                co_return;
            }
            auto accepted = co_await (wake.cancelled() ||
                                      session::detail::capture(listener.async_accept(asio::use_awaitable)));
            if (accepted.index() == 0)
                continue;
            asio::ip::tcp::socket stream(strand);
            try {
                stream = std::get<1>(accepted).get();
            } catch (...) {
                if (token.is_cancelled())
                    co_return;
                status->error("Local tunnel listener failed");
                co_return;
            }
            admit(std::move(stream));
        }
    }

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
        flows.spawn(strand,
                    forward(std::move(stream), peer, target, session, token, status, std::move(active)),
                    shared_from_this());
    }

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

// ---- set-up ----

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
        throw Error(kSessionClosed);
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
    if (session->is_closed() || session->token().is_cancelled())
        throw Error(kSessionClosed);
    boost::system::error_code ec;
    auto address = listener.local_endpoint(ec);
    if (ec)
        throw Error(ec.message());
    auto token = session->token().child();
    auto status = std::make_shared<Status>();
    status->listening.store(true);
    async::OneShot<bool> done;
    auto worker = std::make_shared<Worker>(ex, std::move(listener), std::move(*permit), token, status,
                                           session, std::move(target), done.sender());
    asio::co_spawn(
        worker->strand, [worker]() { return worker->run(); }, asio::detached);
    co_return std::make_unique<LocalTunnel>(address, token, status, done);
}

} // namespace tolvane::connection_core::tunnels
