#include "client.hpp"

#include "tolvane/common/error.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::connection_core::session {

namespace asio = boost::asio;

namespace {

constexpr int kPumpPasses = 4; // 256 KiB per readiness at libssh's 64 KiB per socket read

void no_log(int, const char*, const char*, void*) {}

// libssh must never print anything (the system keeps no log, and its debug output can hold secrets).
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        ssh_init();
        ssh_set_log_callback(no_log);
        ssh_set_log_level(SSH_LOG_NOLOG);
        // A peer that vanishes must not kill the process through a write.
        std::signal(SIGPIPE, SIG_IGN);
    });
}

} // namespace

std::shared_ptr<Client> Client::create(asio::any_io_executor executor, int fd, ClientConfig config) {
    init_library();
    return std::shared_ptr<Client>(new Client(std::move(executor), fd, std::move(config)));
}

Client::Client(asio::any_io_executor executor, int fd, ClientConfig config)
    : strand_(asio::make_strand(executor))
    , config_(std::move(config))
    , counter_(std::make_unique<ssh_counter_struct>())
    , fd_(fd)
    , readiness_(strand_)
    , progress_(strand_, asio::steady_timer::time_point::max())
    , keepalive_timer_(strand_) {
    *counter_ = {};
    int watch = ::dup(fd);
    if (watch < 0) {
        ::close(fd);
        throw Error(std::system_category().message(errno));
    }
    readiness_.assign(watch);
    session_ = ssh_new();
    if (!session_) {
        ::close(fd);
        throw Error("Unable to create an SSH session");
    }
    ssh_set_counters(session_, counter_.get(), nullptr);
}

Client::~Client() {
    free_session(false, {});
}

std::string Client::last_error() const {
    if (!session_)
        return "SSH connection closed";
    const char* e = ssh_get_error(session_);
    return (e && *e) ? e : "SSH connection failed";
}

std::uint64_t Client::bytes_received() const noexcept {
    return counter_->in_bytes;
}
std::uint64_t Client::bytes_sent() const noexcept {
    return counter_->out_bytes;
}

void Client::configure(const std::string& username) {
    auto set = [this](ssh_options_e option, const void* value) {
        if (ssh_options_set(session_, option, value) != SSH_OK)
            throw Error(last_error());
    };
    socket_t fd = fd_;
    bool no = false;
    int quiet = SSH_LOG_NOLOG;
    set(SSH_OPTIONS_FD, &fd);
    set(SSH_OPTIONS_PROCESS_CONFIG, &no);
    set(SSH_OPTIONS_LOG_VERBOSITY, &quiet);
    // Known-hosts files would reorder the host key algorithms; trust is decided by the TrustProvider.
    set(SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    set(SSH_OPTIONS_USER, username.c_str());
    auto kex = join_names(offered_key_exchange(config_.key_exchange));
    auto hostkeys = join_names(config_.host_keys);
    auto ciphers = join_names(config_.ciphers);
    auto macs = join_names(config_.macs);
    auto compression = join_names(config_.compression);
    set(SSH_OPTIONS_KEY_EXCHANGE, kex.c_str());
    set(SSH_OPTIONS_HOSTKEYS, hostkeys.c_str());
    // Without "ssh-rsa" here libssh could not sign with SHA-1 for a server that names no RSA hash.
    set(SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, hostkeys.c_str());
    set(SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str());
    set(SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str());
    set(SSH_OPTIONS_HMAC_C_S, macs.c_str());
    set(SSH_OPTIONS_HMAC_S_C, macs.c_str());
    set(SSH_OPTIONS_COMPRESSION_C_S, compression.c_str());
    set(SSH_OPTIONS_COMPRESSION_S_C, compression.c_str());
    std::uint64_t rekey_bytes = config_.rekey_bytes;
    auto rekey_time = static_cast<std::uint32_t>(config_.rekey_time.count());
    set(SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    set(SSH_OPTIONS_REKEY_TIME, &rekey_time);
    ssh_set_blocking(session_, 0);
}

asio::awaitable<void> Client::handshake() {
    int rc = ssh_connect(session_);
    // The poll context exists from the first call on; the reader pumps through it from here.
    event_ = ssh_event_new();
    if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK)
        throw Error("Unable to watch the SSH connection");
    after_call();
    arm_read();
    while (rc == SSH_AGAIN) {
        co_await wait_progress();
        rc = ssh_connect(session_);
        after_call();
        if (rc == SSH_AGAIN && ended_)
            rc = SSH_ERROR;
    }
    if (rc != SSH_OK)
        throw Error(last_error());
}

void Client::after_call() {
    if (!session_)
        return;
    note_traffic();
    if (counter_->in_bytes != seen_in_bytes_) {
        seen_in_bytes_ = counter_->in_bytes;
        notify();
        // A call outside the reader read from the socket: it may have left bytes there that no new
        // readiness will announce, or queued a channel the server opened and now waits to hear about.
        if (!pumping_)
            schedule_pump();
    }
    if (!ended_ && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        ended_ = true;
        notify();
    }
    arm_read();
    arm_write();
}

// Tells the keepalive what moved since the last call; the time is that of the call that moved it.
void Client::note_traffic() {
    if (!keepalive_)
        return;
    const auto now = KeepaliveSchedule::Clock::now();
    if (counter_->in_bytes != heard_in_bytes_) {
        heard_in_bytes_ = counter_->in_bytes;
        keepalive_->heard(now);
    }
    const std::uint64_t ours = counter_->out_bytes - probe_out_bytes_;
    if (ours != sent_out_bytes_) {
        sent_out_bytes_ = ours;
        keepalive_->sent(now);
    }
}

asio::awaitable<void> Client::wait_progress() {
    if (ended_)
        co_return;
    boost::system::error_code ec;
    co_await progress_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

void Client::notify() {
    progress_.cancel();
    if (progress_hook_)
        progress_hook_();
    if (ended_)
        for (Channel* c : channels_)
            c->activity();
}

void Client::arm_read() {
    if (read_armed_ || ended_ || !event_)
        return;
    read_armed_ = true;
    readiness_.async_wait(
        asio::posix::descriptor_base::wait_read,
        asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self)
                return;
            self->read_armed_ = false;
            if (!ec)
                self->on_ready();
        }));
}

void Client::arm_write() {
    if (write_armed_ || ended_ || !event_ || !(ssh_get_poll_flags(session_) & SSH_WRITE_PENDING))
        return;
    write_armed_ = true;
    readiness_.async_wait(
        asio::posix::descriptor_base::wait_write,
        asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self)
                return;
            self->write_armed_ = false;
            if (!ec)
                self->on_ready();
        }));
}

// libssh reads at most 64 KiB from the socket per pass. Reading on while the socket has more wakes the
// waiters once per burst instead of once per read. Readiness is announced on new arrivals only, so the
// socket is read dry; past the bound the rest is read in a later turn, letting other work on the strand
// run in between.
void Client::on_ready() {
    if (!session_)
        return;
    pumping_ = true;
    bool more = true;
    for (int pass = 0; more && pass < kPumpPasses; ++pass)
        more = pump_once();
    pumping_ = false;
    if (more)
        schedule_pump();
    after_call();
}

// One pass over the socket; true when it read something. Once authenticated, the pass is made by
// ssh_message_get, which reads the socket exactly once when no server-opened channel is queued, so
// answering those costs no pass of its own.
bool Client::pump_once() {
    auto before = counter_->in_bytes;
    if (!authenticated_) {
        if (event_)
            ssh_event_dopoll(event_, 0);
    } else {
        while (take_server_message()) {
        }
    }
    return session_ && counter_->in_bytes != before;
}

bool Client::take_server_message() {
    if (!session_)
        return false;
    ssh_message msg = ssh_message_get(session_);
    if (!msg)
        return false;
    bool kept = false;
    if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN && sink_)
        kept = sink_->server_channel_open(*this, msg);
    if (!kept) {
        ssh_message_reply_default(msg);
        ssh_message_free(msg);
    }
    return true;
}

void Client::schedule_pump() {
    if (pump_posted_ || ended_)
        return;
    pump_posted_ = true;
    asio::post(strand_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->pump_posted_ = false;
        self->on_ready();
    });
}

asio::awaitable<std::unique_ptr<Channel>> Client::open_session_channel(std::optional<std::uint32_t> window) {
    if (!session_ || ended_)
        throw Error("SSH connection closed");
    ssh_channel raw = ssh_channel_new(session_);
    if (!raw)
        throw Error(last_error());
    std::unique_ptr<Channel> channel(new Channel(shared_from_this(), raw));
    channel->set_window(window.value_or(config_.initial_window));
    std::function<int()> open = [&] {
        return channel->raw() ? ssh_channel_open_session(channel->raw()) : SSH_ERROR;
    };
    int rc = co_await open_timed(open);
    if (rc != SSH_OK)
        throw Error(last_error());
    co_return channel;
}

asio::awaitable<std::unique_ptr<Channel>>
Client::open_direct_tcpip(const std::string& host, std::uint16_t port, const std::string& originator,
                          std::uint16_t originator_port, std::uint32_t window) {
    if (!session_ || ended_)
        throw Error("SSH connection closed");
    ssh_channel raw = ssh_channel_new(session_);
    if (!raw)
        throw Error(last_error());
    std::unique_ptr<Channel> channel(new Channel(shared_from_this(), raw));
    channel->set_window(window);
    std::function<int()> open = [&] {
        return channel->raw() ? ssh_channel_open_forward(channel->raw(), host.c_str(), port,
                                                         originator.c_str(), originator_port)
                              : SSH_ERROR;
    };
    int rc = co_await open_timed(open);
    if (rc != SSH_OK)
        throw Error(last_error());
    co_return channel;
}

// The first call sends the request and the call that answers SSH_OK follows the server's reply.
asio::awaitable<int> Client::open_timed(std::function<int()> open) {
    const auto sent = std::chrono::steady_clock::now();
    int rc = co_await retry(open, SSH_AGAIN);
    if (rc == SSH_OK) {
        auto took = std::chrono::steady_clock::now() - sent;
        round_trip_ = std::min(round_trip_.value_or(took), took);
    }
    co_return rc;
}

void Client::start_timers() {
    if (timers_started_ || config_.keepalive_interval.count() <= 0)
        return;
    timers_started_ = true;
    keepalive_.emplace(config_, KeepaliveSchedule::Clock::now());
    heard_in_bytes_ = counter_->in_bytes;
    sent_out_bytes_ = counter_->out_bytes - probe_out_bytes_;
    asio::co_spawn(strand_, keepalive_loop(), asio::detached);
}

void Client::end(std::string because) {
    if (ended_)
        return;
    ended_ = true;
    ended_because_ = std::move(because);
    if (readiness_.is_open())
        ::shutdown(readiness_.native_handle(), SHUT_RDWR);
    notify();
}

void Client::disconnect(const std::string& description) noexcept {
    free_session(true, description);
}

// libssh in non-blocking mode writes a packet straight away only when its last poll found the socket
// writable with nothing queued; otherwise the packet waits for the next poll. A disconnect is the last
// packet (the session is freed right after it), so queued output is pushed out first and the socket seen
// writable once more. Never waits: a socket that cannot take the bytes now does not get them.
void Client::flush_output() noexcept {
    if (!event_ || ended_)
        return;
    for (int i = 0; i < 4; ++i) {
        ssh_event_dopoll(event_, 0);
        if (i >= 1 && !(ssh_get_poll_flags(session_) & SSH_WRITE_PENDING))
            break;
    }
}

void Client::free_session(bool send_disconnect, const std::string& description) noexcept {
    if (!session_)
        return;
    if (send_disconnect)
        flush_output();
    // Open requests still held get no answer now: the disconnect ends them.
    for (ssh_message m : held_)
        ssh_message_free(m);
    held_.clear();
    // libssh frees every channel with the session: ours must not touch theirs afterwards.
    for (Channel* c : channels_) {
        c->channel_ = nullptr;
        c->activity();
    }
    channels_.clear();
    if (event_) {
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
        event_ = nullptr;
    }
    socket_t still_open = ssh_get_fd(session_);
    bool owned_by_us = false;
    if (send_disconnect && ssh_is_connected(session_)) {
        ssh_session_set_disconnect_message(session_, description.c_str());
        // libssh leaves a descriptor it was given open after a disconnect; we close it below.
        ssh_disconnect(session_);
        owned_by_us = still_open != SSH_INVALID_SOCKET;
    }
    ssh_free(session_);
    session_ = nullptr;
    if (owned_by_us)
        ::close(still_open);
    ended_ = true;
    boost::system::error_code ec;
    keepalive_timer_.cancel();
    readiness_.close(ec);
    notify();
}

} // namespace tolvane::connection_core::session
