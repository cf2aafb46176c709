/*
 * Runs the SFTP protocol over one stream, with many requests in flight that are matched to their
 * replies by id. A request gets its id and an entry in waiting_, then goes through outbox_ to the
 * write loop; the read loop cuts the incoming bytes into packets and hands each reply to the
 * waiter it belongs to. This state has no lock, so it may only be used on the stream's executor:
 * request moves there itself, while InFlight calls submit directly and must already run there. The
 * handshake comes before the first request, and the first failure ends every waiter and makes
 * later requests throw.
 */
#include "tolvane/connection_core/sftp/client.hpp"

#include "session/client.hpp"
#include "tolvane/common/async/run_on.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tolvane::connection_core::sftp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kHeader = 4;    // the length field
constexpr std::size_t kTypeAndId = 5; // type byte and request id
// Four length bytes and the type byte come before it. submit writes the real id here, so every
// request must put its u32(0) placeholder first.
constexpr std::size_t kIdOffset = 5;  // where a request's id goes in the packet
// A whole file moves with up to 64 requests of 32 KiB in flight: the server's window must stay above
// those 2 MiB of replies, or a long round trip would leave it waiting on our window adjustments.
constexpr std::uint32_t kReplyWindow = 4 * 1024 * 1024;
// The most bytes of queued packets handed to the stream in one write.
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr const char* kPosixRename = "posix-rename@openssh.com";
constexpr const char* kFsync = "fsync@openssh.com";

// Big-endian, so 00 00 01 02 gives 258. The caller makes sure that four bytes are there. The bytes
// are widened before the shift, since a top byte of 0x80 or more would overflow a signed int.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

PacketWriter read_packet(const std::string& handle, std::uint64_t offset, std::uint32_t length) {
    PacketWriter p(PacketType::read);
    p.u32(0).string(handle).u64(offset).u32(length);
    return p;
}

PacketWriter write_packet(const std::string& handle, std::uint64_t offset,
                          std::span<const unsigned char> data) {
    PacketWriter p(PacketType::write);
    p.u32(0).string(handle).u64(offset).bytes(data.data(), data.size());
    return p;
}

PacketWriter open_packet(const std::string& path, std::uint32_t flags, const Attributes& attrs) {
    PacketWriter p(PacketType::open);
    p.u32(0).string(path).u32(flags).attributes(attrs);
    return p;
}

PacketWriter fsetstat_packet(const std::string& handle, const Attributes& attrs) {
    PacketWriter p(PacketType::fsetstat);
    p.u32(0).string(handle).attributes(attrs);
    return p;
}

PacketWriter fsync_packet(const std::string& handle) {
    PacketWriter p(PacketType::extended);
    p.u32(0).string(kFsync).string(handle);
    return p;
}

// A status in place of the wanted reply is thrown as the server's error, and any other type as an
// unexpected packet. For T = Status the first branch takes the status whatever its code, which is
// why expect_ok looks at the code itself.
template <class T> T expect(Reply reply) {
    if (auto* value = std::get_if<T>(&reply))
        return std::move(*value);
    if (auto* status = std::get_if<Status>(&reply))
        throw ClientError::from_status(*status);
    throw ClientError::unexpected_packet();
}

} // namespace

// One request waiting for its reply. The timer is both the reply wait and the wake-up: a reply, or the
// end of the session, cancels it.
struct Client::Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor) {}
    asio::steady_timer timer;
    std::optional<Reply> reply;
    std::exception_ptr error;
    // Set with either a reply or an error. It tells an answer from a caller's cancellation, since
    // both end the timer wait with the same error code.
    bool done = false;

    void finish() {
        // Set before the cancel, so that the resumed wait finds it. If nobody waits on the timer
        // yet, the cancel has no effect and this flag alone carries the news.
        done = true;
        timer.cancel();
    }
};

Client::Client(std::shared_ptr<Stream> stream, ClientOptions options)
    : stream_(std::move(stream))
    , executor_(stream_->executor())
    , options_(options) {}

// The stream (an SSH channel) may only be touched on its executor, and the last holder of the client may
// be any task.
Client::~Client() {
    // The handler owns the stream and does not use this, because the client is gone by the time it
    // runs.
    asio::post(executor_, [stream = std::move(stream_)]() mutable {
        stream->close();
        stream.reset();
    });
}

asio::awaitable<std::shared_ptr<Client>> Client::start(std::shared_ptr<Stream> stream,
                                                       ClientOptions options) {
    auto executor = stream->executor();
    std::shared_ptr<Client> client(new Client(std::move(stream), options));
    // The client is passed as a parameter rather than captured: the coroutine's frame keeps its
    // parameters, whereas captures would die with the lambda object.
    auto body = [](std::shared_ptr<Client> c) -> asio::awaitable<std::shared_ptr<Client>> {
        // The server's VERSION reaches the handshake through this loop, so it has to be started
        // first.
        asio::co_spawn(c->executor_, c->read_loop(), asio::detached);
        try {
            co_await c->handshake();
        } catch (...) {
            // The read loop holds a reference to the client, so without this a client whose
            // handshake failed would live on until its stream ended.
            c->close_session();
            throw;
        }
        co_return c;
    };
    co_return co_await async::run_on(executor, body(std::move(client)));
}

asio::awaitable<std::shared_ptr<Client>> Client::open(std::shared_ptr<session::Client> connection,
                                                      ClientOptions options) {
    auto body = [](std::shared_ptr<session::Client> ssh,
                   ClientOptions o) -> asio::awaitable<std::shared_ptr<Client>> {
        auto channel = co_await ssh->open_session_channel(kReplyWindow);
        channel->request_subsystem("sftp");
        auto stream = std::make_shared<ChannelStream>(ssh, std::move(channel));
        co_return co_await start(std::move(stream), o);
    };
    co_return co_await connection->run(body(connection, options));
}

// The first entry with this name decides, and the value must match exactly: an extension announced
// with "2" is not there for a caller asking for "1".
bool Client::has_extension(std::string_view name, std::string_view value) const {
    for (const auto& [n, v] : extensions_)
        if (n == name)
            return v == value;
    return false;
}

// Counts packets when they are queued, not when they are written. The counters order no other
// data, so relaxed access is enough.
std::uint64_t Client::sent(PacketType type) const noexcept {
    return sent_[static_cast<std::uint8_t>(type)].load(std::memory_order_relaxed);
}

// ---- requests ----

asio::awaitable<Reply> Client::open_file(std::string path, std::uint32_t flags, Attributes attrs) {
    // The packet is encoded during this call, and the returned coroutine owns it, so it refers to
    // none of the arguments.
    return request(PacketType::open, open_packet(path, flags, attrs));
}

asio::awaitable<Reply> Client::close(std::string handle) {
    PacketWriter p(PacketType::close);
    p.u32(0).string(handle);
    return request(PacketType::close, std::move(p));
}

asio::awaitable<Reply> Client::read(std::string handle, std::uint64_t offset, std::uint32_t length) {
    return request(PacketType::read, read_packet(handle, offset, length));
}

asio::awaitable<Reply> Client::write(std::string handle, std::uint64_t offset,
                                     std::vector<unsigned char> data) {
    return request(PacketType::write, write_packet(handle, offset, data));
}

// Requests whose body is a single string after the id: a handle for fstat and readdir, a path for
// the others.
#define TOLVANE_SFTP_ONE_STRING(method, type)                                                                \
    asio::awaitable<Reply> Client::method(std::string value) {                                               \
        PacketWriter p(PacketType::type);                                                                    \
        p.u32(0).string(value);                                                                              \
        return request(PacketType::type, std::move(p));                                                      \
    }
TOLVANE_SFTP_ONE_STRING(lstat, lstat)
TOLVANE_SFTP_ONE_STRING(fstat, fstat)
TOLVANE_SFTP_ONE_STRING(stat, stat)
TOLVANE_SFTP_ONE_STRING(opendir, opendir)
TOLVANE_SFTP_ONE_STRING(readdir, readdir)
TOLVANE_SFTP_ONE_STRING(remove, remove)
TOLVANE_SFTP_ONE_STRING(rmdir, rmdir)
TOLVANE_SFTP_ONE_STRING(realpath, realpath)
#undef TOLVANE_SFTP_ONE_STRING

asio::awaitable<Reply> Client::fsetstat(std::string handle, Attributes attrs) {
    return request(PacketType::fsetstat, fsetstat_packet(handle, attrs));
}

asio::awaitable<Reply> Client::mkdir(std::string path, Attributes attrs) {
    PacketWriter p(PacketType::mkdir);
    p.u32(0).string(path).attributes(attrs);
    return request(PacketType::mkdir, std::move(p));
}

asio::awaitable<Reply> Client::rename(std::string from, std::string to) {
    PacketWriter p(PacketType::rename);
    p.u32(0).string(from).string(to);
    return request(PacketType::rename, std::move(p));
}

// The fields are appended as they are, so the caller must have encoded them already, including the
// length in front of each string.
asio::awaitable<Reply> Client::extended(std::string name, std::vector<unsigned char> fields) {
    PacketWriter p(PacketType::extended);
    p.u32(0).string(name).raw(fields.data(), fields.size());
    return request(PacketType::extended, std::move(p));
}

// A server without the extension answers with an error status; has_extension tells beforehand
// whether it was announced.
asio::awaitable<Reply> Client::posix_rename(std::string from, std::string to) {
    PacketWriter p(PacketType::extended);
    p.u32(0).string(kPosixRename).string(from).string(to);
    return request(PacketType::extended, std::move(p));
}

asio::awaitable<Reply> Client::fsync(std::string handle) {
    return request(PacketType::extended, fsync_packet(handle));
}

// Runs on the stream's executor whoever asks; the caller's cancellation is passed on.
asio::awaitable<Reply> Client::request(PacketType type, PacketWriter packet) {
    auto bytes = std::move(packet).finish();
    co_return co_await async::run_on(executor_, transact(type, std::move(bytes)));
}

// Runs however the wait ends: reply, timeout, failure or cancellation. After a reply the entry is
// already gone and the erase does nothing.
Client::Forget::~Forget() {
    client.waiting_.erase(id);
}

asio::awaitable<Reply> Client::transact(PacketType type, std::vector<unsigned char> packet) {
    auto self = shared_from_this();
    Waiter waiter(executor_);
    std::uint32_t id = submit(type, std::move(packet), waiter);
    // Declared after the waiter so that it is destroyed first: waiting_ holds a plain pointer into
    // this coroutine's frame, which must be removed before the waiter goes.
    Forget forget{*this, id};
    co_await wait(waiter);
    co_return std::move(*waiter.reply);
}

// Both checks throw before anything is registered, so a refused request leaves no entry behind.
// Once this returns, the caller must keep the waiter alive until its id is out of waiting_.
std::uint32_t Client::submit(PacketType type, std::vector<unsigned char> packet, Waiter& waiter) {
    if (failure_)
        std::rethrow_exception(failure_);
    // The limit applies to what the length field counts, not to the field itself: with a limit of
    // 100, a packet of 104 bytes still passes.
    if (packet.size() - kHeader > options_.max_request_bytes)
        throw ClientError::limit("request of " + std::to_string(packet.size() - kHeader) + " bytes");
    std::uint32_t id = next_id();
    // Writes the id with its highest byte first: 258 becomes 00 00 01 02 in bytes 5 to 8.
    for (int i = 0; i < 4; ++i)
        packet[kIdOffset + static_cast<std::size_t>(i)] = static_cast<unsigned char>(id >> (24 - 8 * i));
    waiting_.emplace(id, &waiter);
    sent_[static_cast<std::uint8_t>(type)].fetch_add(1, std::memory_order_relaxed);
    enqueue(std::move(packet));
    return id;
}

// A reply to a request in flight may have come before anyone waits for it.
asio::awaitable<void> Client::wait(Waiter& waiter) {
    if (!waiter.done) {
        // The timeout counts from the start of this wait, not from sending, so a request queued in
        // an InFlight gets the full time once its turn comes.
        waiter.timer.expires_after(options_.reply_timeout);
        boost::system::error_code ec;
        co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Looked at before the error code, so a reply that arrives just as the timer expires still
        // counts.
        if (!waiter.done) {
            if (!ec)
                throw ClientError::timeout();
            // Neither answered nor ended: the caller gave up on the request.
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    if (waiter.error)
        std::rethrow_exception(waiter.error);
}

asio::awaitable<void> Client::handshake() {
    PacketWriter init(PacketType::init);
    init.u32(kVersion);
    // INIT carries no request id, so its answer cannot be found through waiting_; version_waiter_
    // stands in for the entry.
    Waiter waiter(executor_);
    version_waiter_ = &waiter;
    struct ForgetVersion {
        Client& c;
        ~ForgetVersion() { c.version_waiter_ = nullptr; }
    } forget{*this};
    sent_[static_cast<std::uint8_t>(PacketType::init)].fetch_add(1, std::memory_order_relaxed);
    enqueue(std::move(init).finish());
    co_await wait(waiter);
}

// Ids still in use are skipped: after 5, with 6 and 7 waiting, the next is 8. The counter moves on
// after a timeout too, so a late reply does not meet a new request with its id until the counter
// has wrapped round.
std::uint32_t Client::next_id() {
    do
        ++last_id_;
    while (waiting_.contains(last_id_));
    return last_id_;
}

// ---- writing ----

void Client::enqueue(std::vector<unsigned char> packet) {
    outbox_.push_back(std::move(packet));
    if (writing_)
        return;
    // Set here and not in the loop, which starts later: a second packet queued in the same turn
    // would otherwise start a second writer.
    writing_ = true;
    asio::co_spawn(executor_, write_loop(), asio::detached);
}

// One writer, so that packets never interleave on the stream, in the order they were queued.
asio::awaitable<void> Client::write_loop() {
    auto self = shared_from_this();
    // Started from the first request of a group, whose others are queued in the same turn: they go out in
    // the same write.
    co_await asio::post(executor_, asio::use_awaitable);
    while (!outbox_.empty() && !failure_) {
        auto packet = std::move(outbox_.front());
        outbox_.pop_front();
        // What queued up meanwhile goes out in one write, so that the channel sends full packets instead of
        // a short one after each request of 32 KiB.
        if (!outbox_.empty())
            packet.reserve(kWriteBatch);
        // Only whole packets are joined, and the first goes out whatever its size. Of write
        // requests with 32 KiB of data each, seven fit in a batch; the headers push an eighth over
        // 256 KiB.
        while (!outbox_.empty() && packet.size() + outbox_.front().size() <= kWriteBatch) {
            packet.insert(packet.end(), outbox_.front().begin(), outbox_.front().end());
            outbox_.pop_front();
        }
        std::exception_ptr failed;
        try {
            co_await stream_->write_all(std::move(packet));
        } catch (...) {
            failed = std::current_exception();
        }
        // Part of a packet may already be on the stream, so nothing can follow it: the whole
        // session ends, not just the requests of this batch.
        if (failed) {
            try {
                std::rethrow_exception(failed);
            } catch (const Error& e) {
                fail(ClientError::io(e.sentence()));
            } catch (...) {
                fail(ClientError::io("SFTP channel write failed"));
            }
        }
    }
    // After a failure the packets left here are dropped; fail has already woken their waiters.
    // Nothing suspends between the loop's last check and the reset of writing_, so no packet can
    // be queued in between and left without a writer.
    outbox_.clear();
    writing_ = false;
}

// ---- reading ----

asio::awaitable<void> Client::read_loop() {
    // Keeps the client alive until failure_ is set. Dropping all other references therefore does
    // not end the session; close_session does.
    auto self = shared_from_this();
    while (!failure_) {
        std::vector<unsigned char> bytes;
        try {
            bytes = co_await stream_->read_some();
        } catch (const Error& e) {
            fail(ClientError::io(e.sentence()));
            break;
        } catch (...) {
            fail(ClientError::io("SFTP channel read failed"));
            break;
        }
        // The session may have failed while the read was suspended, through the writer or
        // close_session; its bytes are then dropped.
        if (failure_)
            break;
        if (bytes.empty()) {
            fail(ClientError::io("SFTP channel closed"));
            break;
        }
        consume(bytes);
    }
}

// Splits the byte stream into packets. A packet over the size limit fails its own request (its type and
// id are read) and is skipped without being kept; a length that cannot be a packet ends the session,
// since the stream can no longer be split.
void Client::consume(const std::vector<unsigned char>& bytes) {
    std::size_t from = 0;
    // The rest of an oversized packet is dropped before it reaches inbox_.
    if (skip_) {
        from = std::min(skip_, bytes.size());
        skip_ -= from;
    }
    inbox_.insert(inbox_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
    while (!failure_) {
        std::size_t available = inbox_.size() - inbox_start_;
        if (available < kHeader)
            break;
        const unsigned char* head = inbox_.data() + inbox_start_;
        std::size_t length = be32(head);
        // Every packet holds its type and a request id or (VERSION) a version number.
        if (length < kTypeAndId) {
            fail(ClientError::unexpected_behaviour("Malformed SFTP packet"));
            break;
        }
        if (length > options_.max_reply_bytes) {
            // The id is needed to find the request to fail, so wait until the first nine bytes are
            // in.
            if (available < kHeader + kTypeAndId)
                break;
            std::uint32_t id = be32(head + 5);
            if (auto it = waiting_.find(id); it != waiting_.end()) {
                Waiter* waiter = it->second;
                waiting_.erase(it);
                waiter->error = std::make_exception_ptr(
                    ClientError::limit("reply of " + std::to_string(length) + " bytes"));
                waiter->finish();
            }
            // For a refused length of 1,000,000 with 32,000 bytes in the buffer, these 32,000 are
            // passed over and skip_ becomes 968,004, the four length bytes included. The following
            // calls count it down.
            std::size_t in_buffer = std::min(available, kHeader + length);
            inbox_start_ += in_buffer;
            skip_ = kHeader + length - in_buffer;
            continue;
        }
        if (available < kHeader + length)
            break;
        // The view points into inbox_, so consumed bytes are only erased after the loop.
        std::string_view packet(reinterpret_cast<const char*>(head + kHeader), length);
        inbox_start_ += kHeader + length;
        dispatch(packet);
    }
    // Moving a start index avoids shifting the buffer for each packet. The front is cut off only
    // when more than 64 KiB has been used: with 70,000 bytes used and 500 left, only those 500
    // move.
    if (inbox_start_ == inbox_.size()) {
        inbox_.clear();
        inbox_start_ = 0;
    } else if (inbox_start_ > 64 * 1024) {
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(inbox_start_));
        inbox_start_ = 0;
    }
}

// consume lets through no packet shorter than five bytes, so the type byte and the four bytes
// after it are there.
void Client::dispatch(std::string_view packet) {
    auto type = static_cast<PacketType>(static_cast<unsigned char>(packet[0]));
    PacketReader body(packet.substr(1));
    // During the handshake a packet is taken as the server's answer without looking for an id, and
    // any type but VERSION fails it.
    if (version_waiter_) {
        auto* waiter = version_waiter_;
        if (type != PacketType::version)
            waiter->error = std::make_exception_ptr(ClientError::unexpected_packet());
        else {
            try {
                take_version(body);
            } catch (const Error& e) {
                waiter->error = std::make_exception_ptr(ClientError::unexpected_behaviour(e.sentence()));
            }
        }
        waiter->finish();
        return;
    }
    if (type == PacketType::version)
        return; // a second VERSION answers nothing
    std::uint32_t id = body.u32();
    auto it = waiting_.find(id);
    if (it == waiting_.end())
        return; // the answer to a request that gave up waiting
    Waiter* waiter = it->second;
    waiting_.erase(it);
    if (!is_reply_type(type)) {
        waiter->error = std::make_exception_ptr(ClientError::unexpected_packet());
    } else {
        // A reply that cannot be decoded fails its own request only: the packet's borders were
        // right, so the next one can still be read.
        try {
            waiter->reply.emplace(decode_reply(type, body));
        } catch (const Error& e) {
            waiter->error = std::make_exception_ptr(ClientError::unexpected_behaviour(e.sentence()));
        }
    }
    waiter->finish();
}

void Client::take_version(PacketReader& body) {
    std::uint32_t version = body.u32();
    std::vector<std::pair<std::string, std::string>> extensions;
    while (!body.at_end()) {
        std::string name(body.string());
        std::string value(body.string());
        extensions.emplace_back(std::move(name), std::move(value));
    }
    // Assigned only after the whole list was read, so a malformed extension leaves both members as
    // they were.
    server_version_ = version;
    extensions_ = std::move(extensions);
}

// ---- ending ----

void Client::fail(const ClientError& error) noexcept {
    // The first failure is the one everybody sees; a read error brought on by closing the stream
    // below does not replace it.
    if (failure_)
        return;
    failure_ = std::make_exception_ptr(error);
    closed_.store(true, std::memory_order_release);
    // finish only cancels timers, and the waiting coroutines resume later, so none of them erases
    // its entry while this loop walks the map.
    for (auto& [id, waiter] : waiting_) {
        waiter->error = failure_;
        waiter->finish();
    }
    waiting_.clear();
    if (version_waiter_) {
        version_waiter_->error = failure_;
        version_waiter_->finish();
    }
    stream_->close();
}

void Client::close_session() noexcept {
    closed_.store(true, std::memory_order_release);
    try {
        // The flag above shows at once, while the waiters and the stream are left to the executor.
        // The weak reference keeps a pending close from prolonging the client's life.
        asio::post(executor_, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->fail(ClientError::io("SFTP session closed"));
        });
    } catch (...) {
    }
}

// ---- requests in flight ----

InFlight::InFlight(Client& client)
    : client_(client.shared_from_this()) {}

// Replies nobody fetched are given up: waiting_ must not point at waiters that go away with
// queue_. This changes the client's map, so it too belongs on the executor.
InFlight::~InFlight() {
    for (const auto& sent : queue_)
        client_->waiting_.erase(sent.id);
}

void InFlight::read(const std::string& handle, std::uint64_t offset, std::uint32_t length) {
    send(PacketType::read, read_packet(handle, offset, length));
}

void InFlight::write(const std::string& handle, std::uint64_t offset, std::span<const unsigned char> data) {
    send(PacketType::write, write_packet(handle, offset, data));
}

void InFlight::lstat(const std::string& path) {
    send_string(PacketType::lstat, path);
}

void InFlight::fstat(const std::string& handle) {
    send_string(PacketType::fstat, handle);
}

void InFlight::close(const std::string& handle) {
    send_string(PacketType::close, handle);
}

void InFlight::realpath(const std::string& path) {
    send_string(PacketType::realpath, path);
}

void InFlight::open_file(const std::string& path, std::uint32_t flags, const Attributes& attrs) {
    send(PacketType::open, open_packet(path, flags, attrs));
}

void InFlight::fsetstat(const std::string& handle, const Attributes& attrs) {
    send(PacketType::fsetstat, fsetstat_packet(handle, attrs));
}

void InFlight::fsync(const std::string& handle) {
    send(PacketType::extended, fsync_packet(handle));
}

void InFlight::send_string(PacketType type, const std::string& value) {
    PacketWriter p(type);
    p.u32(0).string(value);
    send(type, std::move(p));
}

void InFlight::send(PacketType type, PacketWriter packet) {
    // On the heap, because waiting_ keeps the waiter's address while its owner is moved into
    // queue_ and out again.
    auto waiter = std::make_unique<Client::Waiter>(client_->executor_);
    auto id = client_->submit(type, std::move(packet).finish(), *waiter);
    queue_.push_back({id, std::move(waiter)});
}

// Gives the replies in the order of sending, whatever order they arrive in: if the second of two
// reads is answered first, its reply stays in its waiter until the first has been returned. At
// least one request must be queued. A request that throws is already out of the queue, so the next
// call goes on with the one after it.
asio::awaitable<Reply> InFlight::next() {
    auto sent = std::move(queue_.front());
    queue_.pop_front();
    Client::Forget forget{*client_, sent.id};
    co_await client_->wait(*sent.waiter);
    co_return std::move(*sent.waiter->reply);
}

// ---- replies ----

Handle expect_handle(Reply reply) {
    return expect<Handle>(std::move(reply));
}
// The server reports the end of a directory as a status, so it leaves here as an exception, as the
// end of a file does in expect_data.
Names expect_names(Reply reply) {
    return expect<Names>(std::move(reply));
}
Attributes expect_attrs(Reply reply) {
    return expect<Attrs>(std::move(reply)).attrs;
}
Data expect_data(Reply reply) {
    return expect<Data>(std::move(reply));
}
ExtendedReply expect_extended(Reply reply) {
    return expect<ExtendedReply>(std::move(reply));
}
// For requests answered by a bare status, such as write, close or remove; every code but ok is
// thrown.
void expect_ok(Reply reply) {
    auto status = expect<Status>(std::move(reply));
    if (status.code != StatusCode::ok)
        throw ClientError::from_status(status);
}

} // namespace tolvane::connection_core::sftp
