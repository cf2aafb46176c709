#pragma once

#include "session/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <span>

namespace tolvane::connection_core::exec::detail {

// An exec channel whose standard output and extended data arrive separately. The channel's own inbox
// keeps both streams in one sequence (right for a terminal); here a callback set on top of it takes each
// packet's bytes first, with the stream they came on, so nothing reaches the shared inbox. Everything
// runs on the client's strand, and the object must be destroyed there.
class StreamChannel {
public:
    using Sink = std::function<void(bool is_stderr, std::span<const unsigned char> bytes)>;

    // Opens a session channel on `client` (on its strand) and installs `sink`.
    static boost::asio::awaitable<std::unique_ptr<StreamChannel>>
    open(std::shared_ptr<session::Client> client, Sink sink);
    ~StreamChannel();
    StreamChannel(const StreamChannel&) = delete;
    StreamChannel& operator=(const StreamChannel&) = delete;

    session::Channel& channel() noexcept { return *channel_; }
    session::Client& client() noexcept { return *client_; }

    // True once the server closed the channel or the connection is gone.
    bool ended() const noexcept;

    // Exec request with want-reply: true when granted, false when refused; throws on a channel failure.
    boost::asio::awaitable<bool> request_exec(const std::string& command);
    // Writes all of `bytes` as channel data, waiting for the server's window; takes no copy, so the
    // caller can wipe what it sent.
    boost::asio::awaitable<void> write(std::span<const unsigned char> bytes);
    void send_eof();

    // Removes the callback and frees the libssh channel (sending CLOSE when still open). Idempotent.
    void close() noexcept;

private:
    StreamChannel(std::shared_ptr<session::Client> client, Sink sink);
    static int on_data(ssh_session_struct*, ssh_channel_struct*, void* data, std::uint32_t len, int is_stderr,
                       void* self);

    std::shared_ptr<session::Client> client_;
    std::unique_ptr<session::Channel> channel_;
    Sink sink_;
    std::unique_ptr<struct StreamCallbacks> callbacks_;
};

} // namespace tolvane::connection_core::exec::detail
