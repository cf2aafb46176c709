#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

namespace tolvane::connection_core::session {
class Client;
class Channel;
} // namespace tolvane::connection_core::session

namespace tolvane::connection_core::sftp {

// The byte stream the SFTP client speaks over. Every call runs on `executor()`, one at a time for reading
// and one at a time for writing.
class Stream {
public:
    virtual ~Stream() = default;
    virtual boost::asio::any_io_executor executor() const = 0;
    // Waits for bytes; empty at the end of the stream. Throws tolvane::Error when the stream failed.
    virtual boost::asio::awaitable<std::vector<unsigned char>> read_some() = 0;
    virtual boost::asio::awaitable<void> write_all(std::vector<unsigned char> bytes) = 0;
    // Ends the stream; a waiting read then ends too. Never fails.
    virtual void close() noexcept = 0;
};

// A session channel of an SSH connection as a stream; runs on the connection's strand.
class ChannelStream : public Stream {
public:
    ChannelStream(std::shared_ptr<session::Client> client, std::unique_ptr<session::Channel> channel);
    ~ChannelStream() override;
    boost::asio::any_io_executor executor() const override;
    boost::asio::awaitable<std::vector<unsigned char>> read_some() override;
    boost::asio::awaitable<void> write_all(std::vector<unsigned char> bytes) override;
    void close() noexcept override;

private:
    std::shared_ptr<session::Client> client_;
    std::unique_ptr<session::Channel> channel_;
};

} // namespace tolvane::connection_core::sftp
