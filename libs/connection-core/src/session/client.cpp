#include "tolvane/connection_core/session/client.hpp"

#include "tolvane/common/error.hpp"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstring>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::connection_core::session {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kInboxLimit = 256 * 1024;
constexpr int kPumpPasses = 4; // 256 KiB per readiness at libssh's 64 KiB per socket read
// A listener nobody ever asked for: every server answers its cancellation, so the answer proves the
// server alive without touching any real forwarding.
constexpr const char* kKeepaliveProbeHost = "keepalive.invalid";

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

struct ChannelCallbacks {
    ssh_channel_callbacks_struct cb{};
};

// ---- ByteQueue ----

namespace detail {

void ByteQueue::append(const unsigned char* data, std::size_t n) {
    if (n == 0)
        return;
    std::memcpy(reserve_back(n), data, n);
    commit(n);
}

unsigned char* ByteQueue::reserve_back(std::size_t n) {
    if (capacity_ - tail_ >= n)
        return storage_.get() + tail_;
    auto used = size();
    if (capacity_ - used >= n && head_ > 0) {
        std::memmove(storage_.get(), storage_.get() + head_, used);
    } else {
        auto capacity = std::max({capacity_ * 2, used + n, std::size_t{4096}});
        auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
        if (used > 0)
            std::memcpy(grown.get(), storage_.get() + head_, used);
        storage_ = std::move(grown);
        capacity_ = capacity;
    }
    head_ = 0;
    tail_ = used;
    return storage_.get() + tail_;
}

std::size_t ByteQueue::take(std::vector<unsigned char>& out, std::size_t max) {
    auto n = std::min(max, size());
    out.insert(out.end(), storage_.get() + head_, storage_.get() + head_ + n);
    drop(n);
    return n;
}

void ByteQueue::drop(std::size_t n) noexcept {
    head_ += std::min(n, size());
    if (head_ == tail_)
        head_ = tail_ = 0;
}

} // namespace detail

// ---- Channel ----

Channel::Channel(std::shared_ptr<Client> client, ssh_channel_struct* channel)
    : client_(std::move(client))
    , channel_(channel)
    , callbacks_(std::make_unique<ChannelCallbacks>())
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
    ch->inbox_.append(static_cast<unsigned char*>(data), take);
    ch->left_in_library_[is_stderr ? 1 : 0] = len - take;
    ch->activity();
    return static_cast<int>(take);
}

std::size_t Channel::intake(std::size_t offered) const noexcept {
    if (client_->intake_held() || pulling_)
        return 0;
    auto room = inbox_.size() >= inbox_limit_ ? 0 : inbox_limit_ - inbox_.size();
    return std::min(offered, room);
}

// Moves what libssh still holds into the inbox, as far as the inbox's limit: what stays in libssh keeps
// counting against the receive window, so an unread channel holds at most its window there and its limit
// here. A read of libssh's buffer with no time to wait touches the socket only when that buffer is empty
// (libssh's own non-blocking read polls the socket first); should a packet arrive during the read anyway,
// its data stays in libssh rather than landing where the read is copying to.
bool Channel::pull_from_library() {
    if (client_->intake_held())
        return false;
    bool pulled = false;
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
        auto room = inbox_.size() >= inbox_limit_ ? 0 : inbox_limit_ - inbox_.size();
        auto left = std::min(left_in_library_[is_stderr], room);
        if (left == 0 || failed_)
            continue;
        auto* into = inbox_.reserve_back(left);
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
        inbox_.commit(static_cast<std::size_t>(n));
        left_in_library_[is_stderr] -= std::min(left_in_library_[is_stderr], static_cast<std::size_t>(n));
        pulled = true;
    }
    return pulled;
}

void Channel::limit_inbox(std::size_t bytes) noexcept {
    inbox_limit_ = std::min(bytes, kInboxLimit);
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
    if (inbox_.empty() && channel_ && !client_->ended())
        pull_from_library();
    return inbox_.take(out, max);
}

std::span<const unsigned char> Channel::peek_available(std::size_t max) {
    if (inbox_.empty() && channel_ && !client_->ended())
        pull_from_library();
    return inbox_.front(max);
}

bool Channel::finished() {
    if (!inbox_.empty())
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
        // The server answers what we send (window adjustments); while it must stay quiet, wait.
        // A closed window is re-opened only by what the reader reads; libssh would poll the socket
        // itself for it.
        if (client_->intake_held() || ssh_channel_window_size(channel_) == 0) {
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

void Channel::send_eof() {
    if (!channel_ || client_->ended())
        throw Error("SSH connection closed");
    int rc = ssh_channel_send_eof(channel_);
    client_->after_call();
    if (rc == SSH_ERROR)
        throw Error(client_->last_error());
}

void Channel::send_close() {
    if (!channel_ || client_->ended())
        throw Error("SSH connection closed");
    int rc = ssh_channel_close(channel_);
    client_->after_call();
    if (rc == SSH_ERROR)
        throw Error(client_->last_error());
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

// ---- Client ----

std::shared_ptr<Client> Client::create(asio::any_io_executor executor, int fd, ClientConfig config) {
    init_library();
    return std::shared_ptr<Client>(new Client(std::move(executor), fd, std::move(config)));
}

Client::Client(asio::any_io_executor executor, int fd, ClientConfig config)
    : strand_(asio::make_strand(executor))
    , config_(std::move(config))
    , counter_(std::make_unique<ssh_counter_struct>())
    , packets_(std::make_unique<ssh_counter_struct>())
    , fd_(fd)
    , readiness_(strand_)
    , progress_(strand_, asio::steady_timer::time_point::max())
    , keepalive_timer_(strand_) {
    *counter_ = {};
    *packets_ = {};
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
    ssh_set_counters(session_, counter_.get(), packets_.get());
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
        more = sole_reader_ ? pass_to_sole_reader() : pump_once();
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

// The outstanding request reads the socket itself; once it has its answer, the ordinary pump goes on.
bool Client::pass_to_sole_reader() {
    auto before = counter_->in_bytes;
    int rc = sole_reader_();
    if (rc != SSH_AGAIN) {
        sole_reader_result_ = rc;
        sole_reader_ = nullptr;
        notify();
        return true;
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
    int rc = co_await retry(
        [&] { return channel->raw() ? ssh_channel_open_session(channel->raw()) : SSH_ERROR; }, SSH_AGAIN);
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
    int rc = co_await retry(
        [&] {
            return channel->raw() ? ssh_channel_open_forward(channel->raw(), host.c_str(), port,
                                                             originator.c_str(), originator_port)
                                  : SSH_ERROR;
        },
        SSH_AGAIN);
    if (rc != SSH_OK)
        throw Error(last_error());
    co_return channel;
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

// ---- global requests ----

class Client::GlobalTurn {
public:
    explicit GlobalTurn(Client* client) noexcept
        : client_(client) {}
    GlobalTurn(GlobalTurn&& other) noexcept
        : client_(std::exchange(other.client_, nullptr)) {}
    GlobalTurn& operator=(GlobalTurn&&) = delete;
    ~GlobalTurn() {
        if (!client_)
            return;
        client_->global_busy_ = false;
        client_->notify();
    }

private:
    Client* client_;
};

// Probes and the end follow the KeepaliveSchedule, which after_call keeps informed of what the connection
// read and sent. A global request already outstanding is a probe of its own (its answer is data from the
// server), so none is added then.
asio::awaitable<void> Client::keepalive_loop() {
    auto self = shared_from_this();
    for (;;) {
        keepalive_timer_.expires_at(keepalive_->next());
        boost::system::error_code ec;
        co_await keepalive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !session_ || ended_)
            co_return;
        // While a tunnel request holds the turn (and, to get its answer alone, lets the server fall silent),
        // a probe cannot go out and must not count as unanswered. While an unanswered probe holds it, the
        // due probe counts as the probe does.
        const bool other_request = global_busy_ && !probing_;
        switch (keepalive_->look(KeepaliveSchedule::Clock::now(), !other_request)) {
        case KeepaliveSchedule::Step::Wait:
            break;
        case KeepaliveSchedule::Step::End:
            end();
            co_return;
        case KeepaliveSchedule::Step::Probe:
            if (!global_busy_ && !global_broken_)
                asio::co_spawn(strand_, keepalive_probe(), asio::detached);
            break;
        }
    }
}

asio::awaitable<void> Client::keepalive_probe() {
    auto self = shared_from_this();
    try {
        auto turn = co_await take_global_turn();
        struct Probing {
            bool& flag;
            explicit Probing(bool& f)
                : flag(f) {
                flag = true;
            }
            ~Probing() { flag = false; }
        } probing(probing_);
        // Named: g++ 12 destroys a lambda built inside a co_await expression twice.
        // The probe's own bytes are no traffic for the inactivity limit.
        std::function<int()> probe = [this] {
            if (!session_)
                return SSH_ERROR;
            const auto before = counter_->out_bytes;
            int rc = ssh_channel_cancel_forward(session_, kKeepaliveProbeHost, 0);
            probe_out_bytes_ += counter_->out_bytes - before;
            return rc;
        };
        co_await global_request(probe);
    } catch (...) {
        // The connection ended; the keepalive loop sees that itself.
    }
}

asio::awaitable<Client::GlobalTurn> Client::take_global_turn() {
    while (global_busy_ && session_ && !ended_)
        co_await wait_progress();
    if (!session_ || ended_ || global_broken_)
        throw Error("SSH connection closed");
    global_busy_ = true;
    co_return GlobalTurn(this);
}

// Sends the request and collects its answer; the caller holds the turn. A request given up before its
// answer leaves libssh's state waiting for it, so after that no global request can be trusted again.
asio::awaitable<int> Client::global_request(std::function<int()> call) {
    struct Abandoned {
        Client* client;
        bool answered = false;
        ~Abandoned() {
            if (!answered)
                client->global_broken_ = true;
        }
    } abandoned{this};
    int rc = call();
    after_call();
    while (rc == SSH_AGAIN && session_ && !ended_) {
        co_await wait_progress();
        rc = call();
        after_call();
    }
    if (rc == SSH_AGAIN)
        co_return SSH_ERROR;
    abandoned.answered = true;
    co_return rc;
}

// Channels stop taking data (and sending it), so the server's windows run out and it falls silent:
// then the answer to a request comes as the only packet of its read. Bounded; a server that never falls
// silent gets the request anyway.
asio::awaitable<void> Client::let_windows_run_out() {
    constexpr auto kStep = std::chrono::milliseconds(5);
    constexpr auto kQuiet = std::chrono::milliseconds(100);
    constexpr auto kBound = std::chrono::milliseconds(3000);
    asio::steady_timer timer(strand_);
    auto start = std::chrono::steady_clock::now();
    auto last_in = bytes_received();
    auto last_change = start;
    for (;;) {
        timer.expires_after(kStep);
        co_await timer.async_wait(asio::use_awaitable);
        auto now = std::chrono::steady_clock::now();
        if (!session_ || ended_ || now - start >= kBound)
            co_return;
        // Bytes still in the socket are not silence, however long nothing was read (a busy machine).
        int waiting = 0;
        if (::ioctl(readiness_.native_handle(), FIONREAD, &waiting) != 0)
            waiting = 0;
        if (bytes_received() != last_in || waiting > 0) {
            last_in = bytes_received();
            last_change = now;
            if (waiting > 0)
                schedule_pump();
        } else if (now - last_change >= kQuiet) {
            co_return;
        }
    }
}

asio::awaitable<std::optional<long>> Client::listen_forward(const std::string& address, std::uint16_t port) {
    auto turn = co_await take_global_turn();
    int bound = 0;
    std::function<int()> call = [this, address, port, &bound] {
        return session_ ? ssh_channel_listen_forward(session_, address.c_str(), port, &bound) : SSH_ERROR;
    };
    if (port != 0) {
        // libssh never looks at the reply of a request for a given port.
        if (co_await global_request(call) != SSH_OK)
            co_return std::nullopt;
        co_return 0L;
    }
    co_return co_await listen_any_port(call, bound);
}

// libssh takes the port of the reply from the last packet it processed, whichever that was, and fails
// the request when that packet holds none. So the server is first made to fall silent, then only the
// request's own call reads the socket, and the answer counts only when that call processed exactly one
// packet: the reply. Otherwise neither the port nor the verdict can be told, and -1 stands for both.
asio::awaitable<std::optional<long>> Client::listen_any_port(std::function<int()> call, int& bound) {
    struct Hold {
        Client* client;
        explicit Hold(Client* c)
            : client(c) {
            client->intake_held_ = true;
        }
        ~Hold() {
            client->intake_held_ = false;
            client->sole_reader_ = nullptr;
            client->sole_reader_result_.reset();
            client->notify();
        }
    } hold(this);
    co_await let_windows_run_out();
    // A refusal is told by libssh's error, which the request sets anew (the server may send other
    // packets with it, such as a debug message saying why).
    std::string error_before = session_ ? ssh_get_error(session_) : "";
    std::uint64_t packets_in_last_call = 0;
    auto measured = [this, &call, &packets_in_last_call] {
        auto before = packets_->in_packets;
        int rc = call();
        packets_in_last_call = packets_->in_packets - before;
        return rc;
    };
    struct Abandoned {
        Client* client;
        bool answered = false;
        ~Abandoned() {
            if (!answered)
                client->global_broken_ = true;
        }
    } abandoned{this};
    int rc = measured();
    after_call();
    while (rc == SSH_AGAIN && session_ && !ended_) {
        sole_reader_ = measured;
        co_await wait_progress();
        if (sole_reader_result_)
            rc = *std::exchange(sole_reader_result_, std::nullopt);
    }
    sole_reader_ = nullptr;
    if (rc == SSH_AGAIN)
        co_return std::nullopt;
    abandoned.answered = true;
    if (!session_ || ended_)
        co_return std::nullopt;
    if (rc == SSH_ERROR && ssh_get_error_code(session_) == SSH_REQUEST_DENIED &&
        error_before != ssh_get_error(session_))
        co_return std::nullopt;
    // libssh also fails a success whose port it could not read; only a lone packet tells which it was.
    if (packets_in_last_call != 1)
        co_return -1L;
    if (rc != SSH_OK)
        co_return std::nullopt;
    co_return static_cast<long>(bound);
}

asio::awaitable<bool> Client::cancel_forward(const std::string& address, std::uint16_t port) {
    auto turn = co_await take_global_turn();
    std::function<int()> call = [this, address, port] {
        return session_ ? ssh_channel_cancel_forward(session_, address.c_str(), port) : SSH_ERROR;
    };
    int rc = co_await global_request(call);
    co_return rc == SSH_OK;
}

// ---- held server-opened channels ----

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

void Client::end() {
    if (ended_)
        return;
    ended_ = true;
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
