/*
 * Offers a session channel as a byte stream for SFTP: reads poll the channel and sleep until the
 * client reports progress, and writes are handed on to the channel.
 */
#include "tolvane/connection_core/sftp/stream.hpp"

#include "session/client.hpp"
#include "tolvane/common/error.hpp"

namespace tolvane::connection_core::sftp {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

ChannelStream::ChannelStream(std::shared_ptr<session::Client> client,
                             std::unique_ptr<session::Channel> channel)
    : client_(std::move(client))
    , channel_(std::move(channel)) {}

ChannelStream::~ChannelStream() = default;

boost::asio::any_io_executor ChannelStream::executor() const {
    return client_->strand();
}

// An empty result means the end of the stream, so a caller must not take it for "nothing yet".
boost::asio::awaitable<std::vector<unsigned char>> ChannelStream::read_some() {
    for (;;) {
        if (!channel_ || !channel_->valid())
            co_return std::vector<unsigned char>{};
        auto bytes = channel_->read_available(kReadChunk);
        if (!bytes.empty())
            co_return bytes;
        // Asked after the read, so bytes still buffered when the channel finishes are delivered
        // before the end is reported.
        if (channel_->finished())
            co_return bytes;
        co_await client_->wait_progress();
    }
}

boost::asio::awaitable<void> ChannelStream::write_all(std::vector<unsigned char> bytes) {
    // Unlike a read, which reports a closed channel as the end, a write throws.
    if (!channel_ || !channel_->valid())
        throw Error("SFTP channel closed");
    co_await channel_->write_all(std::move(bytes));
}

void ChannelStream::close() noexcept {
    if (channel_)
        channel_->release();
}

} // namespace tolvane::connection_core::sftp
