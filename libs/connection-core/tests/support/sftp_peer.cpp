/*
 * Plays the server's side of SFTP over a Unix socket pair, so a client can be tested against
 * scripted replies. One end becomes an asynchronous stream for the client, the other a blocking
 * Peer. FakeServer runs serve on a thread of its own, which reads packets, records them and passes
 * them to answer; that sends the replies put together by Peer's builders. The records that tests
 * read meanwhile (counts, requests, turns, written bytes) are guarded by one mutex, while the page
 * position, held replies and failure flag are used by the server's thread alone.
 */
#include "support/sftp_peer.hpp"

#include "tolvane/common/error.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::connection_core::testing {

namespace asio = boost::asio;
using sftp::PacketType;
using sftp::PacketWriter;

SocketStream::SocketStream(asio::any_io_executor executor, int fd)
    : strand_(asio::make_strand(executor))
    , socket_(strand_) {
    // The socket owns the descriptor from here on and closes it. Being built on the strand, its
    // handlers do not run at the same time even when the executor has several threads.
    socket_.assign(asio::local::stream_protocol(), fd);
}

asio::awaitable<std::vector<unsigned char>> SocketStream::read_some() {
    std::vector<unsigned char> buffer(64 * 1024);
    boost::system::error_code ec;
    auto n =
        co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // An empty result means the end of the stream. The last two codes are what a read meets when
    // this side closes the socket, so a local close also looks like an orderly end; other errors
    // throw.
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return std::vector<unsigned char>{};
    if (ec)
        throw Error(ec.message());
    buffer.resize(n);
    co_return buffer;
}

// Taken by value so that the bytes live in the coroutine's frame until the last of them is
// written.
asio::awaitable<void> SocketStream::write_all(std::vector<unsigned char> bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        throw Error(ec.message());
}

void SocketStream::close() noexcept {
    boost::system::error_code ec;
    // The overload with an error code does not throw, as a noexcept function needs.
    socket_.close(ec);
}

Pair socket_pair(asio::any_io_executor executor) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        throw Error("socketpair failed");
    // Each end has one owner, which closes it: the stream takes the first descriptor, the Peer the
    // second.
    return {std::make_shared<SocketStream>(executor, fds[0]), std::make_unique<Peer>(fds[1])};
}

// ---- Peer ----

Peer::~Peer() {
    close();
}

void Peer::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // The -1 makes a second close do nothing, including the destructor's, and makes read and send
    // give up at once.
    fd_ = -1;
}

namespace {

// `until` is a fixed point in time, so data trickling in does not extend the wait. False covers a
// time-out, the end of the stream and an error alike, and may leave part of the bytes in `out`.
// With `n` 0 it succeeds without touching the socket, which is how an empty body is read.
bool read_exact(int fd, unsigned char* out, std::size_t n, std::chrono::steady_clock::time_point until) {
    std::size_t done = 0;
    while (done < n) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        auto got = ::read(fd, out + done, n - done);
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::uint32_t be32(const unsigned char* p) {
    // Widened before shifting, because a byte of 0x80 or more shifted by 24 would not fit a signed
    // int. The bytes 0, 0, 1, 2 give 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

} // namespace

// `wait` bounds the wait for a packet to begin; once it has, the rest is read whatever that takes.
std::optional<PeerPacket> Peer::read(std::chrono::milliseconds wait) {
    if (fd_ < 0)
        return std::nullopt;
    pollfd first{fd_, POLLIN, 0};
    if (::poll(&first, 1, static_cast<int>(wait.count())) <= 0)
        return std::nullopt;
    // Header and body share these five seconds, counted from the packet's first data. They do not
    // depend on `wait`, so a short poll does not abandon a packet halfway and lose the place in
    // the stream.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    unsigned char head[9];
    if (!read_exact(fd_, head, 9, until))
        return std::nullopt;
    std::uint32_t length = be32(head);
    PeerPacket p;
    p.type = static_cast<PacketType>(head[4]);
    p.id = be32(head + 5);
    // The length leaves out its own four bytes but includes the type (1) and id (4) already read:
    // a length of 13 leaves a body of 8. An init packet has no id; its version number lands in
    // `id` instead.
    p.body.resize(length - 5);
    if (!read_exact(fd_, reinterpret_cast<unsigned char*>(p.body.data()), p.body.size(), until))
        return std::nullopt;
    return p;
}

void Peer::send(const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // Without MSG_NOSIGNAL, a client that has closed its end would kill the whole test process
        // with SIGPIPE. A send may take only part of the bytes, hence the loop.
        auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::vector<unsigned char> Peer::version(std::uint32_t v,
                                         const std::vector<std::pair<std::string, std::string>>& ext) {
    PacketWriter w(PacketType::version);
    // The version packet carries no request id, unlike the other replies built here.
    w.u32(v);
    for (const auto& [name, value] : ext)
        w.string(name).string(value);
    return std::move(w).finish();
}

std::vector<unsigned char> Peer::status(std::uint32_t id, sftp::StatusCode code, const std::string& message) {
    PacketWriter w(PacketType::status);
    w.u32(id).u32(static_cast<std::uint32_t>(code)).string(message).string("en");
    return std::move(w).finish();
}

std::vector<unsigned char> Peer::handle(std::uint32_t id, const std::string& handle) {
    PacketWriter w(PacketType::handle);
    w.u32(id).string(handle);
    return std::move(w).finish();
}

std::vector<unsigned char> Peer::attrs(std::uint32_t id, const sftp::Attributes& attrs) {
    PacketWriter w(PacketType::attrs);
    w.u32(id).attributes(attrs);
    return std::move(w).finish();
}

std::vector<unsigned char> Peer::names(std::uint32_t id, const std::vector<sftp::NameEntry>& entries) {
    PacketWriter w(PacketType::name);
    // The count comes before the entries, as the client needs it to know how many to parse; an
    // empty list is sent as count 0.
    w.u32(id).u32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries)
        w.string(e.filename).string(e.longname).attributes(e.attrs);
    return std::move(w).finish();
}

sftp::NameEntry name_entry(std::string name, std::optional<std::uint32_t> permissions) {
    sftp::NameEntry e;
    e.filename = std::move(name);
    e.attrs.permissions = permissions;
    e.attrs.size = 1;
    return e;
}

// ---- FakeServer ----

FakeServer::FakeServer(FakeScript script, int fd)
    : script_(std::move(script))
    , peer_(fd)
    , thread_([this] { serve(); }) {}

FakeServer::~FakeServer() {
    // serve looks at the flag between reads, so the join can take one read's wait plus the replies
    // in progress. The thread must end before the members it uses are destroyed.
    stop_ = true;
    thread_.join();
}

std::size_t FakeServer::count(PacketType type) {
    std::lock_guard lock(mutex_);
    return counts_[type];
}

std::vector<PacketType> FakeServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::vector<PacketType>> FakeServer::turns() {
    // Filled only when the script sets `turn_quiet`; otherwise requests are answered singly and
    // this stays empty.
    std::lock_guard lock(mutex_);
    return turns_;
}

std::string FakeServer::written() {
    std::lock_guard lock(mutex_);
    return written_;
}

sftp::Attributes FakeServer::file_attrs(std::size_t size, std::uint32_t mode) {
    sftp::Attributes a;
    a.size = size;
    a.uid = 1000;
    a.gid = 1000;
    a.permissions = mode;
    a.mtime = 7;
    return a;
}

void FakeServer::answer_transfer(const PeerPacket& p) {
    std::this_thread::sleep_for(script_.file.reply_delay);
    // Built on arrival even if it is held back, so a write takes effect in the order received, not
    // in the order answered.
    auto reply = transfer_reply(p);
    if (gathered_ >= script_.file.gather) {
        peer_.send(reply);
        return;
    }
    held_.push_back(std::move(reply));
    // The first `gather` replies are kept and then sent in reverse, so the client has to match
    // them by id. With 3, replies one and two wait, the third releases them as 3, 2, 1, and the
    // fourth goes straight out. A client that sends fewer than that before waiting gets no reply.
    if (++gathered_ < script_.file.gather)
        return;
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
        peer_.send(*it);
    held_.clear();
}

std::vector<unsigned char> FakeServer::transfer_reply(const PeerPacket& p) {
    const auto& file = script_.file;
    sftp::PacketReader body(p.body);
    body.string(); // the handle
    std::uint64_t offset = body.u64();
    bool read = p.type == PacketType::read;
    std::string_view data = read ? std::string_view() : body.string();
    std::uint64_t length = read ? body.u32() : data.size();
    // Fails once, for the first transfer whose range covers `fail_at`: 100 is hit by offset 64
    // with length 64, but not by offset 0 with length 64. A repeat of the request then succeeds. A
    // failed write stores nothing.
    if (!failed_ && file.fail_at && *file.fail_at >= offset && *file.fail_at < offset + length) {
        failed_ = true;
        return Peer::status(p.id, file.fail_status, "injected");
    }
    if (!read) {
        std::lock_guard lock(mutex_);
        // Writes may arrive out of order, so the gap is filled with zero bytes: 4 bytes at offset
        // 8 of an empty file make it 12 long, and a later write at 0 replaces the filler.
        if (written_.size() < offset + data.size())
            written_.resize(offset + data.size());
        written_.replace(offset, data.size(), data);
        return Peer::status(p.id, sftp::StatusCode::ok, "");
    }
    if (offset >= file.content.size())
        return Peer::status(p.id, sftp::StatusCode::eof, "EOF");
    // Cut to the smallest of the request, `most_per_read` and what is left: with 100 bytes of
    // content, a read of 32 at 90 gives 10, or 4 if the script allows 4 per read.
    auto piece =
        std::string_view(file.content).substr(offset, std::min<std::uint64_t>(length, file.most_per_read));
    PacketWriter w(PacketType::data);
    w.u32(p.id).string(piece);
    return std::move(w).finish();
}

void FakeServer::serve() {
    std::vector<PeerPacket> turn;
    // The wait is also how long `stop_` can go unnoticed while idle. With turns on, it is the
    // silence that ends a turn.
    auto wait = script_.turn_quiet.count() > 0 ? script_.turn_quiet : std::chrono::milliseconds(50);
    while (!stop_) {
        auto p = peer_.read(wait);
        if (p) {
            // Held for this block only: answer takes the same mutex for some requests and would
            // deadlock if it were still locked.
            std::lock_guard lock(mutex_);
            ++counts_[p->type];
            requests_.push_back(p->type);
        }
        if (script_.turn_quiet.count() == 0) {
            if (p)
                answer(*p);
            continue;
        }
        // Requests that came close together are one turn, answered together once the client goes quiet.
        if (p) {
            turn.push_back(std::move(*p));
            continue;
        }
        if (turn.empty())
            continue;
        {
            // Recorded before the replies go out, so a test that has seen a reply finds its turn
            // here.
            std::lock_guard lock(mutex_);
            auto& types = turns_.emplace_back();
            for (const auto& t : turn)
                types.push_back(t.type);
        }
        for (const auto& t : turn)
            answer(t);
        turn.clear();
    }
}

// The next of `answers` while there are any, else `otherwise`.
static sftp::Attributes next_of(std::vector<sftp::Attributes>& answers, const sftp::Attributes& otherwise) {
    if (answers.empty())
        return otherwise;
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
}

// Sends one reply per request, though transfers may be delayed by answer_transfer. `body` is read
// in sequence, so fields must be taken in the order the packet holds them.
void FakeServer::answer(const PeerPacket& p) {
    sftp::PacketReader body(p.body);
    switch (p.type) {
    case PacketType::init:
        peer_.send(Peer::version(3, script_.extensions));
        break;
    case PacketType::opendir:
        // Each opendir starts the listing over, so a directory can be read again from its first
        // page.
        page_ = 0;
        if (body.string() == script_.directory)
            peer_.send(Peer::handle(p.id, "dir-handle"));
        else
            peer_.send(Peer::status(p.id, sftp::StatusCode::no_such_file, "No such file"));
        break;
    case PacketType::readdir:
        std::this_thread::sleep_for(script_.page_delay);
        // One page per request, then the final status: with two pages the third readdir gets it.
        // With no pages, `readdir_status` makes the very first one fail.
        if (page_ < script_.pages.size())
            peer_.send(Peer::names(p.id, script_.pages[page_++]));
        else
            peer_.send(Peer::status(p.id, script_.readdir_status.value_or(sftp::StatusCode::eof), "end"));
        break;
    case PacketType::close:
        peer_.send(Peer::status(p.id, script_.close_status, "closed"));
        break;
    case PacketType::realpath: {
        std::vector<sftp::NameEntry> entries;
        for (const auto& n : script_.realpath_names)
            entries.push_back(name_entry(n));
        peer_.send(Peer::names(p.id, entries));
        break;
    }
    case PacketType::stat:
        peer_.send(Peer::attrs(p.id, script_.stat_attrs));
        break;
    case PacketType::lstat:
        if (body.string() == script_.file.path)
            peer_.send(Peer::attrs(
                p.id, next_of(script_.file.lstat_answers, file_attrs(script_.file.content.size()))));
        else
            peer_.send(Peer::status(p.id, sftp::StatusCode::no_such_file, "No such file"));
        break;
    case PacketType::open: {
        std::string path(body.string());
        // The write flag is tested before the path, so opening for writing works for any path and
        // empties what was written earlier. The handle's text, "new" or "file", is what fstat
        // later goes by.
        if (body.u32() & sftp::kOpenWrite) {
            std::lock_guard lock(mutex_);
            written_.clear();
            peer_.send(Peer::handle(p.id, "new"));
        } else if (path == script_.file.path) {
            peer_.send(Peer::handle(p.id, "file"));
        } else {
            peer_.send(Peer::status(p.id, sftp::StatusCode::no_such_file, "No such file"));
        }
        break;
    }
    case PacketType::fstat:
        // written() locks the mutex itself, so this case must not already hold it.
        if (body.string() == "file")
            peer_.send(Peer::attrs(
                p.id, next_of(script_.file.fstat_answers, file_attrs(script_.file.content.size()))));
        else
            peer_.send(Peer::attrs(p.id, file_attrs(written().size(), 0100600)));
        break;
    case PacketType::fsetstat:
        peer_.send(Peer::status(p.id, sftp::StatusCode::ok, ""));
        break;
    case PacketType::read:
    case PacketType::write:
        // The handle is not consulted: reads are served from the scripted content and writes go to
        // `written_`, whichever file was opened.
        answer_transfer(p);
        break;
    default:
        // Unknown requests are answered too, so the client gets an error instead of waiting for
        // its time-out.
        peer_.send(Peer::status(p.id, sftp::StatusCode::op_unsupported, "unsupported"));
    }
}

} // namespace tolvane::connection_core::testing
