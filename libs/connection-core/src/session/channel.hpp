#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace tolvane::connection_core::session {

class Client;
class ByteQueue;

// One libssh channel of a Client. Everything here runs on the client's strand. What the server sends
// about the channel (close, end of data, exit status) is recorded by libssh callbacks. Data goes into the
// channel's inbox up to a limit and waits in libssh's buffers beyond it. libssh counts what its buffers hold
// against the channel's receive window and grows the window back only to its set size, so an unread channel
// pushes back on the server and holds at most that window in libssh plus its inbox.
class Channel {
public:
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel(); // frees the libssh channel (sending CLOSE if still open) unless the connection is gone

    ssh_channel_struct* raw() const noexcept { return channel_; }
    const std::shared_ptr<Client>& client() const noexcept { return client_; }
    bool valid() const noexcept { return channel_ != nullptr; }

    bool remote_closed() const noexcept { return remote_closed_; }
    bool remote_eof() const noexcept { return remote_eof_; }
    std::optional<std::uint32_t> exit_status() const noexcept { return exit_status_; }
    bool exit_signal() const noexcept { return exit_signal_; }

    // Reads what is buffered, in arrival order (standard output before extended data where libssh holds
    // both); empty when nothing is. Never waits and reads nothing from the socket: the client's reader does
    // that and wakes `Client::wait_progress` waiters when something came.
    std::vector<unsigned char> read_available(std::size_t max);
    // The same, appending to `out`; how many bytes were appended.
    std::size_t read_available(std::vector<unsigned char>& out, std::size_t max);
    // The same bytes in place, for a reader that writes them straight on: up to `max` of them, valid
    // until the next call on this channel or its connection. `consume` removes what was used.
    std::span<const unsigned char> peek_available(std::size_t max);
    void consume(std::size_t n) noexcept;

    // Called on the strand whenever something arrives for this channel (data, its end, its close) and
    // when the connection ends, so that one reader can wait for its own channel only. Must not wait.
    void set_activity_hook(std::function<void()> hook) { activity_hook_ = std::move(hook); }

    // Takes at most `bytes` into the inbox as data arrives (never more than the default) and leaves the rest
    // in libssh, so the server's window closes sooner.
    void limit_inbox(std::size_t bytes) noexcept;

    // The receive window: how much the server may send that we have not read yet. libssh grows it back to
    // this as the channel is read, once at least half of it can be granted; a window already granted is
    // never taken back, so a smaller one takes effect as the server uses up the old.
    void set_window(std::uint32_t bytes);

    // True once the server has closed the channel and nothing is left to read, or the connection is gone.
    bool finished();

    // Writes all of `bytes`, waiting for the server's window. Throws when the channel or connection fails.
    boost::asio::awaitable<void> write_all(std::vector<unsigned char> bytes);
    // The same from the caller's buffer, which must stay as it is until the write has ended.
    boost::asio::awaitable<void> write_all(std::span<const unsigned char> bytes);

    // A request with want-reply: true when granted, false when refused; throws "Server closed or
    // interrupted the terminal request" when the channel or connection ends first.
    boost::asio::awaitable<bool> request_pty(const std::string& term, std::uint32_t columns,
                                             std::uint32_t rows);
    boost::asio::awaitable<bool> request_exec(const std::string& command);
    boost::asio::awaitable<bool> request_shell();

    // Asks for a subsystem with want-reply but does not wait for the answer: the subsystem's own first
    // exchange shows whether it runs. Throws when the request cannot be sent.
    void request_subsystem(const std::string& name);

    // End of data from our side. Throws when the channel or connection is gone.
    void send_eof();
    // Sends CLOSE (and EOF first if not sent yet); the server's CLOSE is then awaited by the caller
    // through `remote_closed`. Throws when the channel or connection is gone.
    void send_close();

    // Window-change request (no reply wanted).
    void change_size(std::uint32_t columns, std::uint32_t rows);

    // Frees the libssh channel now (sending CLOSE first when it is still open).
    void release() noexcept;

private:
    void send_now(const std::function<int()>& call);
    friend class Client;
    Channel(std::shared_ptr<Client> client, ssh_channel_struct* channel);
    void install_callbacks();
    boost::asio::awaitable<bool> want_reply(std::function<int()> call);
    static int on_data(ssh_session_struct*, ssh_channel_struct*, void* data, std::uint32_t len, int is_stderr,
                       void* self);

    std::shared_ptr<Client> client_;
    ssh_channel_struct* channel_ = nullptr;
    std::unique_ptr<struct ChannelCallbacks> callbacks_;
    bool pull_from_library();
    std::size_t intake(std::size_t offered) const noexcept;
    void activity() {
        if (activity_hook_)
            activity_hook_();
    }

    std::unique_ptr<ByteQueue> inbox_;        // data taken from libssh, in arrival order
    std::size_t inbox_limit_;                 // how much the inbox takes as data arrives
    std::size_t left_in_library_[2] = {0, 0}; // bytes libssh still holds (standard output, extended data)
    std::function<void()> activity_hook_;
    bool pulling_ = false; // a read of libssh's buffer is copying into the inbox
    bool failed_ = false;
    bool remote_closed_ = false;
    bool remote_eof_ = false;
    bool exit_signal_ = false;
    std::optional<std::uint32_t> exit_status_;
};

} // namespace tolvane::connection_core::session
