#include "byte_queue.hpp"
#include "client.hpp"
#include "tolvane/common/error.hpp"

#include <algorithm>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace tolvane::connection_core::session {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kInboxLimit = 256 * 1024;

} // namespace

struct ChannelCallbacks {
    ssh_channel_callbacks_struct cb{};
};

Channel::Channel(std::shared_ptr<Client> client, ssh_channel_struct* channel)
    : client_(std::move(client))
    , channel_(channel)
    , callbacks_(std::make_unique<ChannelCallbacks>())
    , inbox_(std::make_unique<ByteQueue>())
    , inbox_limit_(kInboxLimit) {
    client_->channels_.insert(this);
    install_callbacks();
}

Channel::~Channel() {
    release();
    client_->channels_.erase(this);
}

void Channel::install_callbacks() {
    auto& cb = callbacks_->cb;
    cb.userdata = this;
    cb.channel_data_function = &Channel::on_data;
    cb.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
        static_cast<Channel*>(self)->remote_eof_ = true;
        static_cast<Channel*>(self)->activity();
    };
    cb.channel_close_function = [](ssh_session, ssh_channel, void* self) {
        static_cast<Channel*>(self)->remote_closed_ = true;
        static_cast<Channel*>(self)->activity();
    };
    cb.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
        static_cast<Channel*>(self)->exit_status_ = static_cast<std::uint32_t>(status);
    };
    cb.channel_exit_signal_function = [](ssh_session, ssh_channel, const char*, int, const char*, const char*,
                                         void* self) {
        static_cast<Channel*>(self)->exit_signal_ = true;
    };
    ssh_callbacks_init(&cb);
    ssh_add_channel_callbacks(channel_, &cb);
}

// Taking the data here keeps it even when the connection fails right after it (a shell that exits
// sends its last output, its exit status and the end of the connection together). libssh offers all it
// holds for the stream each time a packet arrives; what is not taken stays there and counts against the
// receive window, so the server's window closes while the inbox is full.
int Channel::on_data(ssh_session_struct*, ssh_channel_struct*, void* data, std::uint32_t len, int is_stderr,
                     void* self) {
    auto* ch = static_cast<Channel*>(self);
    auto take = ch->intake(len);
    ch->inbox_->append(static_cast<unsigned char*>(data), take);
    ch->left_in_library_[is_stderr ? 1 : 0] = len - take;
    ch->activity();
    return static_cast<int>(take);
}

std::size_t Channel::intake(std::size_t offered) const noexcept {
    if (pulling_)
        return 0;
    auto room = inbox_->size() >= inbox_limit_ ? 0 : inbox_limit_ - inbox_->size();
    return std::min(offered, room);
}

// Moves what libssh still holds into the inbox, as far as the inbox's limit: what stays in libssh keeps
// counting against the receive window, so an unread channel holds at most its window there and its limit
// here. A read of libssh's buffer with no time to wait touches the socket only when that buffer is empty
// (libssh's own non-blocking read polls the socket first); should a packet arrive during the read anyway,
// its data stays in libssh rather than landing where the read is copying to.
bool Channel::pull_from_library() {
    bool pulled = false;
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
        auto room = inbox_->size() >= inbox_limit_ ? 0 : inbox_limit_ - inbox_->size();
        auto left = std::min(left_in_library_[is_stderr], room);
        if (left == 0 || failed_)
            continue;
        auto* into = inbox_->reserve_back(left);
        pulling_ = true;
        int n = ssh_channel_read_timeout(channel_, into, static_cast<std::uint32_t>(left), is_stderr, 0);
        pulling_ = false;
        client_->after_call();
        if (n <= 0) {
            // Nothing where something was counted: the connection failed or the count is off; either way
            // do not ask again for bytes that are not there.
            failed_ = failed_ || n == SSH_ERROR;
            left_in_library_[is_stderr] = 0;
            continue;
        }
        inbox_->commit(static_cast<std::size_t>(n));
        left_in_library_[is_stderr] -= std::min(left_in_library_[is_stderr], static_cast<std::size_t>(n));
        pulled = true;
    }
    return pulled;
}

void Channel::limit_inbox(std::size_t bytes) noexcept {
    inbox_limit_ = std::min(bytes, kInboxLimit);
}

void Channel::consume(std::size_t n) noexcept {
    inbox_->drop(n);
}

void Channel::set_window(std::uint32_t bytes) {
    if (!channel_)
        return;
    ssh_channel_set_window(channel_, bytes);
}

std::vector<unsigned char> Channel::read_available(std::size_t max) {
    std::vector<unsigned char> out;
    read_available(out, max);
    return out;
}

std::size_t Channel::read_available(std::vector<unsigned char>& out, std::size_t max) {
    if (inbox_->empty() && channel_ && !client_->ended())
        pull_from_library();
    return inbox_->take(out, max);
}

std::span<const unsigned char> Channel::peek_available(std::size_t max) {
    if (inbox_->empty() && channel_ && !client_->ended())
        pull_from_library();
    return inbox_->front(max);
}

bool Channel::finished() {
    if (!inbox_->empty())
        return false;
    if (!channel_ || failed_ || client_->ended())
        return true;
    return remote_closed_ && left_in_library_[0] == 0 && left_in_library_[1] == 0;
}

asio::awaitable<void> Channel::write_all(std::vector<unsigned char> bytes) {
    co_await write_all(std::span<const unsigned char>(bytes));
}

asio::awaitable<void> Channel::write_all(std::span<const unsigned char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!channel_ || client_->ended())
            throw Error("SSH connection closed");
        // A closed window is re-opened only by what the reader reads; libssh would poll the socket
        // itself for it.
        if (ssh_channel_window_size(channel_) == 0) {
            co_await client_->wait_progress();
            continue;
        }
        int n =
            ssh_channel_write(channel_, bytes.data() + done, static_cast<std::uint32_t>(bytes.size() - done));
        client_->after_call();
        if (n == SSH_ERROR)
            throw Error(client_->last_error());
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else
            co_await client_->wait_progress();
    }
}

asio::awaitable<bool> Channel::want_reply(std::function<int()> call) {
    if (!channel_)
        throw Error("Server closed or interrupted the terminal request");
    int rc = co_await client_->retry(std::move(call), SSH_AGAIN);
    if (rc == SSH_OK)
        co_return true;
    if (rc == SSH_ERROR && client_->raw() && ssh_get_error_code(client_->raw()) == SSH_REQUEST_DENIED &&
        !client_->ended())
        co_return false;
    throw Error("Server closed or interrupted the terminal request");
}

asio::awaitable<bool> Channel::request_pty(const std::string& term, std::uint32_t columns,
                                           std::uint32_t rows) {
    return want_reply([this, term, columns, rows] {
        return ssh_channel_request_pty_size(channel_, term.c_str(), static_cast<int>(columns),
                                            static_cast<int>(rows));
    });
}

asio::awaitable<bool> Channel::request_exec(const std::string& command) {
    return want_reply([this, command] { return ssh_channel_request_exec(channel_, command.c_str()); });
}

asio::awaitable<bool> Channel::request_shell() {
    return want_reply([this] { return ssh_channel_request_shell(channel_); });
}

void Channel::request_subsystem(const std::string& name) {
    if (!channel_ || client_->ended())
        throw Error("SSH connection closed");
    // Sends the request; in non-blocking mode libssh then answers SSH_AGAIN until the reply comes, which
    // it records on the channel when some later call reads it.
    int rc = ssh_channel_request_subsystem(channel_, name.c_str());
    client_->after_call();
    if (rc == SSH_ERROR && !(client_->raw() && ssh_get_error_code(client_->raw()) == SSH_REQUEST_DENIED))
        throw Error(client_->last_error());
}

// A message that gets no reply: sent at once (what libssh could not flush yet goes out with the next
// write), a failure to send is the connection's error.
void Channel::send_now(const std::function<int()>& call) {
    if (!channel_ || client_->ended())
        throw Error("SSH connection closed");
    int rc = call();
    client_->after_call();
    if (rc == SSH_ERROR)
        throw Error(client_->last_error());
}

void Channel::send_eof() {
    send_now([this] { return ssh_channel_send_eof(channel_); });
}

void Channel::send_close() {
    send_now([this] { return ssh_channel_close(channel_); });
}

void Channel::change_size(std::uint32_t columns, std::uint32_t rows) {
    if (!channel_ || client_->ended())
        throw Error("SSH connection closed");
    int rc = ssh_channel_change_pty_size(channel_, static_cast<int>(columns), static_cast<int>(rows));
    client_->after_call();
    if (rc != SSH_OK)
        throw Error(client_->last_error());
}

void Channel::release() noexcept {
    if (!channel_)
        return;
    ssh_remove_channel_callbacks(channel_, &callbacks_->cb);
    ssh_channel_free(channel_);
    channel_ = nullptr;
    client_->after_call();
}

} // namespace tolvane::connection_core::session
