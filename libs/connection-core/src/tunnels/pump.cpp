// The pump of one forwarded connection: bytes both ways between its local socket and its channel, on the
// channel's client strand.
#include "pump.hpp"

#include "session/awaiting.hpp"
#include "session/channel.hpp"
#include "session/client.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>

namespace tolvane::connection_core::tunnels {

namespace asio = boost::asio;
using session::Channel;
using session::Client;

namespace detail {

void close_local(asio::ip::tcp::socket& stream, bool clean) {
    boost::system::error_code ec;
    if (!stream.is_open())
        return;
    if (!clean)
        stream.set_option(asio::socket_base::linger(true, 0), ec);
    stream.close(ec);
}

} // namespace detail

namespace {

// What the download direction takes from the channel's inbox for one write to the local socket: the
// whole inbox (it holds at most 256 KiB), so a fast local reader costs one system call per inbox.
constexpr std::size_t kDownloadBatch = 256 * 1024;
// The upload reads at most kUploadBuffer at a time and sends what one turn of reads found as one channel
// write, through the one 8 KiB upload buffer a forwarded connection is allowed.
constexpr std::size_t kUploadGather = kUploadBuffer;
// Upload writes in a row before the strand is handed on (up to 256 KiB).
constexpr int kUploadTurn = 8;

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

asio::awaitable<void> pump(std::shared_ptr<Session> session, asio::ip::tcp::socket& stream,
                           async::CancellationToken token, std::shared_ptr<Status> status,
                           std::shared_ptr<Channel> channel) {
    auto client = channel->client();
    auto body = [&]() -> asio::awaitable<Pump::Result> {
        Pump p(session, stream, token, status, std::move(channel), client);
        co_return co_await p.run();
    };
    auto result = co_await client->run(body());
    detail::close_local(stream, result.clean);
    if (result.close_session)
        co_await session->close();
}

} // namespace tolvane::connection_core::tunnels
