/*
 * Puts a data callback of its own on an exec channel, so that each packet reaches the sink
 * together with the stream it came on. open requests the channel and registers the callback,
 * libssh then calls on_data, and close removes the callback before it frees the channel. Requests
 * and writes go straight to the session channel and need one that is not yet closed.
 */
#include "streams.hpp"

#include "tolvane/common/error.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace tolvane::connection_core::exec::detail {

namespace asio = boost::asio;

struct StreamCallbacks {
    ssh_channel_callbacks_struct cb{};
};

StreamChannel::StreamChannel(std::shared_ptr<session::Client> client, Sink sink)
    : client_(std::move(client))
    , sink_(std::move(sink))
    , callbacks_(std::make_unique<StreamCallbacks>()) {}

asio::awaitable<std::unique_ptr<StreamChannel>> StreamChannel::open(std::shared_ptr<session::Client> client,
                                                                    Sink sink) {
    std::unique_ptr<StreamChannel> self(new StreamChannel(client, std::move(sink)));
    self->channel_ = co_await client->open_session_channel();
    auto& cb = self->callbacks_->cb;
    // libssh keeps this address, so the object must stay in place until close removes the
    // callback.
    cb.userdata = self.get();
    cb.channel_data_function = &StreamChannel::on_data;
    ssh_callbacks_init(&cb);
    // Set on top of the channel's own callbacks, so this one sees every packet's data first and takes all.
    if (ssh_set_channel_callbacks(self->channel_->raw(), &cb) != SSH_OK)
        throw Error(client->last_error());
    co_return self;
}

StreamChannel::~StreamChannel() {
    close();
}

int StreamChannel::on_data(ssh_session_struct*, ssh_channel_struct*, void* data, std::uint32_t len,
                           int is_stderr, void* self) {
    auto* s = static_cast<StreamChannel*>(self);
    s->sink_(is_stderr != 0, {static_cast<const unsigned char*>(data), len});
    // Reporting the full length tells libssh that nothing is left to buffer. The sink has to copy
    // what it wants to keep.
    return static_cast<int>(len);
}

bool StreamChannel::ended() const noexcept {
    // The null test comes first, so this can be asked after close and then gives true.
    return !channel_ || !channel_->valid() || channel_->remote_closed() || client_->ended();
}

asio::awaitable<bool> StreamChannel::request_exec(const std::string& command) {
    return channel_->request_exec(command);
}

asio::awaitable<void> StreamChannel::write(std::span<const unsigned char> bytes) {
    co_await channel_->write_all(bytes);
}

void StreamChannel::send_eof() {
    channel_->send_eof();
}

void StreamChannel::close() noexcept {
    if (!channel_)
        return;
    // A connection that ended has freed the libssh channel and its callback list already.
    if (channel_->valid())
        ssh_remove_channel_callbacks(channel_->raw(), &callbacks_->cb);
    channel_->release();
    // With the pointer empty a second close returns at once, as when the destructor follows an
    // explicit close.
    channel_.reset();
}

} // namespace tolvane::connection_core::exec::detail
