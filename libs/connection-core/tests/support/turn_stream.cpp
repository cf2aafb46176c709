/*
 * Counts round trips by batching replies. write_all() counts the packets going out, and
 * read_some() cuts the incoming bytes into whole packets and withholds them until answered_ has
 * caught up with queued(). turn_files() opens a new SFTP channel on the session's connection and
 * wraps it in such a stream.
 */
#include "turn_stream.hpp"

#include "harness.hpp"
#include "session/access.hpp"
#include "session/channel.hpp"
#include "session/client.hpp"

#include <utility>

namespace tolvane::connection_core::testing {

namespace asio = boost::asio;

namespace {

// The big-endian length in front of each packet, which does not count its own four bytes.
constexpr std::size_t kHeader = 4;
// As the SFTP client asks for it: above the replies of 64 requests of 32 KiB.
constexpr std::uint32_t kWindow = 4 * 1024 * 1024;

std::size_t be32(const unsigned char* p) {
    return (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
}

} // namespace

// Every request the client has queued counts, written or not: its packets may reach the stream in
// several writes, and a turn must not end between them.
std::uint64_t TurnStream::queued() const {
    // Before watch() is called, as during the handshake, or once the client is gone, the packets
    // written are the best count there is.
    auto client = client_.lock();
    if (!client)
        return written_;
    std::uint64_t n = 0;
    for (int type = 0; type < 256; ++type)
        n += client->sent(static_cast<sftp::PacketType>(type));
    return n;
}

asio::awaitable<void> TurnStream::write_all(std::vector<unsigned char> bytes) {
    // The client writes whole packets.
    for (std::size_t at = 0; at + kHeader < bytes.size(); at += kHeader + be32(bytes.data() + at)) {
        // The type byte follows the length. Packets of lengths 5 and 9 start at offsets 0 and 9,
        // with their types at 4 and 13.
        if (hook_)
            hook_(static_cast<sftp::PacketType>(bytes[at + kHeader]));
        ++written_;
    }
    // written_ has risen before this can suspend, so a read running meanwhile already waits for
    // these replies.
    co_await inner_->write_all(std::move(bytes));
}

asio::awaitable<std::vector<unsigned char>> TurnStream::read_some() {
    for (;;) {
        // Tested before reading on: with everything answered, the server may have nothing more to
        // send and the read would hang. With three requests queued, two replies stay held; the
        // third makes 3 >= 3 and all go out as one turn.
        if (!held_.empty() && answered_ >= queued()) {
            ++turns_;
            co_return std::exchange(held_, {});
        }
        auto bytes = co_await inner_->read_some();
        // At the end of the stream held replies are handed over first, without counting a turn; a
        // later call reports the end itself.
        if (bytes.empty())
            co_return held_.empty() ? bytes : std::exchange(held_, {});
        partial_.insert(partial_.end(), bytes.begin(), bytes.end());
        std::size_t at = 0;
        while (partial_.size() - at >= kHeader) {
            std::size_t whole = kHeader + be32(partial_.data() + at);
            // Reads need not end at packet borders. A length of 10 needs 14 bytes; with 12
            // present, they stay in partial_ for the next read.
            if (partial_.size() - at < whole)
                break;
            held_.insert(held_.end(), partial_.begin() + static_cast<std::ptrdiff_t>(at),
                         partial_.begin() + static_cast<std::ptrdiff_t>(at + whole));
            ++answered_;
            at += whole;
        }
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

TurnFiles turn_files(Runner& runner, session::Session& session) {
    auto open = [](session::Session& s) -> asio::awaitable<TurnFiles> {
        std::shared_ptr<session::Client> ssh;
        {
            // The copied pointer outlives the handle, which the end of this block drops before the
            // channel is opened.
            auto handle = co_await SessionAccess(s).client_handle().lock();
            ssh = *handle;
        }
        auto body = [](std::shared_ptr<session::Client> connection) -> asio::awaitable<TurnFiles> {
            auto channel = co_await connection->open_session_channel(kWindow);
            channel->request_subsystem("sftp");
            auto stream = std::make_shared<TurnStream>(
                std::make_shared<sftp::ChannelStream>(connection, std::move(channel)));
            auto client = co_await sftp::Client::start(stream);
            // Possible only now, as start() creates the client. Until here written_ served as the
            // count; from here on requests still queued in the client hold a turn open too.
            stream->watch(client);
            auto files = files::RemoteFiles::create(
                client, files::extension_enabled(*client, "posix-rename@openssh.com"),
                files::extension_enabled(*client, "fsync@openssh.com"));
            co_return TurnFiles{std::move(stream), std::move(files)};
        };
        co_return co_await ssh->run(body(ssh));
    };
    return runner.run(open(session));
}

} // namespace tolvane::connection_core::testing
