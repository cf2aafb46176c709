#include "client.hpp"

#include <boost/asio/post.hpp>
#include <libssh/libssh.h>
#include <libssh/server.h>

namespace tolvane::connection_core::session {

namespace asio = boost::asio;

PendingOpen& PendingOpen::operator=(PendingOpen&& other) noexcept {
    if (this != &other) {
        refuse();
        client_ = std::move(other.client_);
        message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
}

void PendingOpen::refuse() noexcept {
    auto message = std::exchange(message_, nullptr);
    auto client = client_.lock();
    if (!message || !client)
        return; // a connection that is gone has freed what it held
    try {
        asio::post(client->strand(), [client, message] { client->refuse_held(message); });
    } catch (...) {
    }
}

asio::awaitable<std::shared_ptr<Channel>> PendingOpen::accept(std::optional<std::uint32_t> window) {
    auto message = std::exchange(message_, nullptr);
    auto client = client_.lock();
    if (!message || !client)
        co_return nullptr;
    auto on_strand = [](std::shared_ptr<Client> c, ssh_message m,
                        std::optional<std::uint32_t> w) -> asio::awaitable<std::shared_ptr<Channel>> {
        co_return c->accept_held(m, w);
    };
    co_return co_await client->run(on_strand(client, message, window));
}

PendingOpen Client::hold(ssh_message message) {
    held_.insert(message);
    return PendingOpen(weak_from_this(), message);
}

std::shared_ptr<Channel> Client::accept_held(ssh_message message, std::optional<std::uint32_t> window) {
    if (held_.erase(message) == 0)
        return nullptr;
    if (!session_ || ended_) {
        ssh_message_free(message);
        return nullptr;
    }
    ssh_channel raw = ssh_message_channel_request_open_reply_accept(message);
    ssh_message_free(message);
    after_call();
    if (!raw)
        return nullptr;
    // Only ever touched on the strand, its destruction included.
    std::shared_ptr<Channel> channel(new Channel(shared_from_this(), raw), [strand = strand_](Channel* c) {
        asio::post(strand, [c] { delete c; });
    });
    // libssh confirms a server's channel with a small window of its own; the server may fill that before
    // the first read, after which the window grows back to this.
    channel->set_window(window.value_or(config_.initial_window));
    return channel;
}

void Client::refuse_held(ssh_message message) noexcept {
    if (held_.erase(message) == 0)
        return;
    if (session_ && !ended_)
        ssh_message_reply_default(message);
    ssh_message_free(message);
    after_call();
}

} // namespace tolvane::connection_core::session
