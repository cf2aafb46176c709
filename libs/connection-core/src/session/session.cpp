/*
 * Opens an SSH connection through libssh and gives its owner a session fed by two bounded queues.
 * Opening runs on one strand in a fixed order (TCP, key exchange and host-key decision, login,
 * terminal) and races against cancellation and an overall time limit; the finished channel then
 * goes to TerminalTask. After that, callers push commands in, drain events out and finally close.
 * Closing first shuts the socket down through a duplicate descriptor, so it need not wait for the
 * strand, and only then takes the file cache and the client apart.
 */
#include "tolvane/connection_core/session/session.hpp"

#include "awaiting.hpp"
#include "cached_files.hpp"
#include "client.hpp"
#include "forwarded.hpp"
#include "handler.hpp"
#include "marker.hpp"
#include "queue.hpp"
#include "socket_guard.hpp"
#include "terminal_task.hpp"
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/async/run_on.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/connection_core/session/keys.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::connection_core::session {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using detail::bounded;
using detail::within;

namespace {

constexpr const char* kTerminalType = "xterm-256color";
constexpr const char* kRefusedTerminal = "The server refused the terminal request";

// The two threads start at the first call and are shared by every connection that uses this
// default. Key decoding runs here, so slow key derivation does not hold up a strand.
asio::thread_pool::executor_type default_blocking_pool() {
    static asio::thread_pool pool(2);
    return pool.get_executor();
}

std::string marker_nonce() {
    try {
        return new_id();
    } catch (const Error& e) {
        throw Error("Unable to initialize terminal directory tracking", e);
    }
}

Error system_error_text(const boost::system::error_code& ec) {
    return Error(ec.message());
}

// Looks the name up (abandonably: the 30 s bound and a cancel end the wait at once, whatever the name
// server does) and tries each address in turn; the last failure is reported.
asio::awaitable<asio::ip::tcp::socket> connect_tcp(const Request& request, const NameLookup& lookup) {
    auto ex = co_await asio::this_coro::executor;
    // Named, not a conditional's temporary inside co_await (see common/async/async.hpp): the look-up
    // thread holds on to the closure.
    NameLookup chosen = lookup ? lookup : NameLookup(system_lookup);
    auto endpoints = co_await lookup_abandonable(std::move(chosen), request.address, request.port);
    asio::ip::tcp::socket socket(ex);
    boost::system::error_code ec;
    // Starts as a real error so that a look-up that yields no endpoints still reports a failure
    // instead of success.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        // A failed attempt leaves the socket open with that endpoint's address family. Closing it
        // lets async_connect open it afresh, so an IPv4 address can follow an IPv6 one. On the
        // first pass there is nothing to close.
        socket.close(ec);
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec)
            co_return socket;
        last = ec;
    }
    throw system_error_text(last);
}

// Members are destroyed in reverse order, so the terminal channel is gone before this reference to
// the client it was opened on.
struct Connection {
    std::shared_ptr<Client> client;
    std::unique_ptr<Channel> terminal;
    SocketGuard guard;
};

asio::awaitable<void> authenticate(Client& client, Authentication& authentication,
                                   asio::thread_pool::executor_type blocking) {
    int rc = SSH_AUTH_ERROR;
    if (auto* password = std::get_if<PasswordAuthentication>(&authentication)) {
        // The user name is null because configure has already set it on the session. libssh
        // answers SSH_AUTH_AGAIN while a non-blocking call is unfinished, and the same call must
        // then be repeated with the same arguments.
        rc = co_await client.retry(
            [&] { return ssh_userauth_password(client.raw(), nullptr, password->password.c_str()); },
            SSH_AUTH_AGAIN);
        // Wiped only after the retries are over, since each repeat reads the password from this
        // same buffer.
        password->password.wipe();
    } else {
        auto& key = std::get<KeyAuthentication>(authentication);
        // The input and key-derivation checks come before the permit is acquired, so a key that
        // fails them never takes a decoding place from another connection.
        check_key_input(key.private_key, key.passphrase);
        auto parsed = parse_private_key(std::move(key.private_key));
        check_kdf_limits(parsed);
        auto permit = co_await DECODERS().acquire();
        auto passphrase = std::move(key.passphrase);
        // Leaves the caller's field empty, not merely moved-from; from here on the passphrase
        // belongs to the job alone.
        key.passphrase.reset();
        // A named job (see common/async/async.hpp).
        auto job = [&parsed, passphrase = std::move(passphrase), permit = std::move(permit)]() mutable {
            return with_context("Unable to unlock the SSH private key",
                                [&] { return decode_key(parsed, std::move(passphrase), std::move(permit)); });
        };
        // The job refers to parsed in this coroutine's frame, so that frame has to outlive it. The
        // permit travels inside the job and is therefore held for the decoding itself, not just
        // until the job is queued.
        auto decoded = co_await async::run_blocking(blocking, std::move(job));
        // libssh picks the RSA signature hash from the server's "server-sig-algs" itself.
        rc = co_await client.retry(
            [&] { return ssh_userauth_publickey(client.raw(), nullptr, decoded.get()); }, SSH_AUTH_AGAIN);
    }
    if (rc == SSH_AUTH_SUCCESS)
        co_return;
    // SSH_AUTH_PARTIAL means the server took this method but demands another one. Only one method
    // is offered per connection, so that counts as a rejection too.
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
        throw Error("SSH authentication rejected");
    throw Error(client.last_error());
}

// A pseudo-terminal and the wrapper command; a server that refuses exec gets a plain shell on a fresh
// channel instead (no marker then, so the shell's process id stays unknown).
asio::awaitable<std::unique_ptr<Channel>> start_terminal(Client& client, const Request& request,
                                                         const std::string& nonce) {
    auto channel = co_await client.open_session_channel();
    if (!co_await channel->request_pty(kTerminalType, request.columns, request.rows))
        throw Error(kRefusedTerminal);
    // A refused exec is the one refusal that is tolerated here; without a pseudo-terminal there is
    // nothing to fall back to.
    if (co_await channel->request_exec(wrapper_command(nonce)))
        co_return channel;
    channel->release();
    channel = co_await client.open_session_channel();
    // The first pseudo-terminal belonged to the released channel, so the new channel has to ask
    // for its own before the shell starts.
    if (!co_await channel->request_pty(kTerminalType, request.columns, request.rows))
        throw Error(kRefusedTerminal);
    // libssh waits for the shell reply itself (a later request would otherwise take it for its own).
    if (!co_await channel->request_shell())
        throw Error(kRefusedTerminal);
    co_return channel;
}

// Finishes the key exchange and then asks the handler about the server's key. connect_body awaits
// this before authenticating, so no password or key signature goes to a server whose key was not
// accepted.
asio::awaitable<void> handshake(Client& client, Handler& handler) {
    co_await client.handshake();
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(client.raw(), &key) != SSH_OK)
        throw Error(client.last_error());
    // libssh hands the caller ownership of the key. The guard frees it on every way out, including
    // an exception from the awaited decision, and not before that decision is over.
    struct KeyFree {
        ssh_key k;
        ~KeyFree() { ssh_key_free(k); }
    } free_key{key};
    if (!co_await handler.check_server_key(key))
        throw Error("Server host key was not accepted");
}

// Runs on the connection's strand.
asio::awaitable<Connection> connect_body(Client::Strand strand, Request& request,
                                         Authentication& authentication, std::shared_ptr<Handler> handler,
                                         const OpenOptions& options, std::string nonce) {
    auto socket = co_await bounded(connect_tcp(request, options.lookup), options.tcp_bound,
                                   "SSH TCP connection timed out");
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(options.config.tcp_nodelay), ec);
    if (ec)
        throw system_error_text(ec);
    // A second descriptor for the same socket. Shutting it down ends the connection for libssh's
    // descriptor as well, and its number stays valid for the guard even after libssh has closed
    // its own.
    int guard_fd = ::dup(socket.native_handle());
    if (guard_fd < 0)
        throw Error(std::system_category().message(errno));
    Connection c;
    c.guard = SocketGuard(guard_fd);
    // release() detaches the descriptor from Asio, so the local socket's destructor does not close
    // what the client now uses.
    c.client = Client::create(strand, socket.release(), options.config);
    c.client->configure(request.username);
    // Installed before the handshake, so the handler is already in place when the server first
    // gets a chance to open a channel.
    c.client->set_server_channel_sink(handler);

    co_await bounded(handshake(*c.client, *handler), options.handshake_bound,
                     "SSH handshake or host decision timed out");
    try {
        co_await authenticate(*c.client, authentication, options.blocking.value_or(default_blocking_pool()));
        c.client->set_authenticated();
        c.terminal = co_await start_terminal(*c.client, request, nonce);
    } catch (...) {
        // By now the handshake is done, so a failed login or terminal start disconnects with a
        // reason before the original error goes on to the caller.
        c.terminal.reset();
        c.client->disconnect("authentication failed");
        throw;
    }
    c.client->start_timers();
    co_return c;
}

// The socket is already down when this runs, so the disconnect is best effort; freeing libssh's session on
// the strand is what ends the connection for good.
asio::awaitable<void> disconnect_on_strand(std::shared_ptr<Client> client, std::string description) {
    // The client and the text are taken by value, so the coroutine's frame keeps both alive even
    // when the caller stops waiting.
    client->disconnect(description);
    co_return;
}

} // namespace

// ---- SocketGuard ----

SocketGuard& SocketGuard::operator=(SocketGuard&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep nothing.
    if (this != &other) {
        reset();
        // Leaving -1 behind keeps a single owner per descriptor, so it is not closed twice.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Stops both directions but keeps the descriptor open, so its number cannot be reused while the
// guard still holds it. An empty guard reports EBADF.
std::error_code SocketGuard::shutdown() const noexcept {
    if (fd_ < 0 || ::shutdown(fd_, SHUT_RDWR) != 0)
        return {fd_ < 0 ? EBADF : errno, std::system_category()};
    return {};
}

// The shutdown has to come before the close: closing one duplicate leaves the connection up while
// another descriptor for the socket is open. A repeated call finds -1 and does nothing.
void SocketGuard::reset() noexcept {
    if (fd_ < 0)
        return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

// ---- Handler ----

std::optional<ServerKey> describe_server_key(ssh_key key) {
    auto type = ssh_key_type(key);
    switch (type) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
        break;
    default:
        return std::nullopt; // certificates and anything else we would not know how to name
    }
    ServerKey out;
    // ECDSA keys are named with their curve, for example ecdsa-sha2-nistp256, so keys on different
    // curves get different algorithm names.
    const char* name = (type == SSH_KEYTYPE_RSA || type == SSH_KEYTYPE_ED25519) ? ssh_key_type_to_char(type)
                                                                                : ssh_pki_key_ecdsa_name(key);
    if (!name)
        return std::nullopt;
    out.algorithm = name;
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK)
        return std::nullopt;
    // The text is an allocation of its own, so the raw hash can be freed right after it, before
    // the result is checked. It reads as "SHA256:" followed by the base64 digest.
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    if (!text)
        return std::nullopt;
    out.fingerprint = text;
    ssh_string_free_char(text);
    return out;
}

// Answers true only when the trust provider finishes in time and says yes. An unsupported key
// type, a timeout, a cancellation and a provider error all count as no.
asio::awaitable<bool> Handler::check_server_key(ssh_key key) {
    auto described = describe_server_key(key);
    if (!described)
        co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, bound_);
    // The || operator waits for the first operand that succeeds, so a provider that threw would
    // leave the wait running until the timer or a cancel. Captured, its error ends the wait at
    // once as an ordinary result.
    auto verdict = detail::capture(trust_->verify(std::move(*described)));
    auto result =
        co_await (std::move(verdict) || timer.async_wait(asio::use_awaitable) || token_.cancelled());
    // Index 1 is the timer and index 2 the cancellation; only index 0 carries an answer.
    if (result.index() != 0)
        co_return false;
    // A provider that fails has not trusted the key.
    auto& outcome = std::get<0>(result);
    co_return !outcome.error && *outcome.value;
}

// Returns true when the open has been taken over and will be answered later. Only forwarded-tcpip
// gets that far; every other channel type returns false.
bool Handler::server_channel_open(Client& client, ssh_message message) {
    switch (ssh_message_subtype(message)) {
    case SSH_CHANNEL_FORWARDED_TCPIP:
        return server_channel_open_forwarded_tcpip(client, message);
    case SSH_CHANNEL_SESSION:
        return server_channel_open_session(message);
    case SSH_CHANNEL_DIRECT_TCPIP:
        return server_channel_open_direct_tcpip(message);
    case SSH_CHANNEL_X11:
        return server_channel_open_x11(message);
    case SSH_CHANNEL_AUTH_AGENT:
        return server_channel_open_agent_forward(message);
    default:
        return false;
    }
}

// The remote forwards' routes decide: queued for the tunnel that asked for it, or refused. Either way the
// answer to the server comes later, so the open is held from here on.
bool Handler::server_channel_open_forwarded_tcpip(Client& client, ssh_message message) {
    const char* address = ssh_message_channel_request_open_destination(message);
    auto port = static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(message));
    // libssh may give a null address, which must not reach std::string; it becomes an empty one.
    std::string connected = address ? address : "";
    forwarded_->receive(client.hold(message), connected, port, *forwarding_permits_);
    return true;
}
bool Handler::server_channel_open_session(ssh_message) {
    return false;
}
bool Handler::server_channel_open_direct_tcpip(ssh_message) {
    return false;
}
bool Handler::server_channel_open_x11(ssh_message) {
    return false;
}
bool Handler::server_channel_open_agent_forward(ssh_message) {
    return false;
}

// ---- Session ----

Session::Session(async::CancellationToken token, SocketGuard guard, std::shared_ptr<Client> client,
                 std::shared_ptr<ForwardedChannelSlot> forwarded,
                 std::shared_ptr<async::Semaphore> forwarding_permits)
    : commands_(std::make_shared<BoundedQueue<Command>>(kCommandQueueSize))
    , events_(std::make_shared<BoundedQueue<Event>>(kEventQueueSize))
    , token_(std::move(token))
    , guard_(std::make_unique<SocketGuard>(std::move(guard)))
    , forwarded_(std::move(forwarded))
    , forwarding_permits_(std::move(forwarding_permits))
    , listener_permits_(std::make_shared<async::Semaphore>(kListenerPermits)) {
    // Nobody else can see the session yet, so the lock is free.
    **client_.try_lock() = std::move(client);
}

Session::~Session() = default;

asio::awaitable<std::shared_ptr<Session>> Session::open_with_cancel(Request request,
                                                                    Authentication authentication,
                                                                    std::shared_ptr<TrustProvider> trust,
                                                                    async::CancellationToken token,
                                                                    OpenOptions options) {
    // Cancels the token on every way out that yields no session, including an exception, so
    // whatever else shares the token stops as well.
    struct CancelUnlessOpened {
        async::CancellationToken token;
        bool armed = true;
        ~CancelUnlessOpened() {
            if (armed)
                token.cancel();
        }
    } release{token};

    check_request(request);
    // One nonce serves both sides: the remote command prints it and the prefix looks for it in the
    // output. Two different nonces would never match.
    auto nonce = marker_nonce();
    auto prefix = marker_prefix(nonce);

    // A libssh session must not be used by two threads at once, so all opening steps run on this
    // strand, which the client keeps for later work.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto forwarding_permits = std::make_shared<async::Semaphore>(kForwardingPermits);
    auto forwarded = std::make_shared<ForwardedChannelSlot>();
    auto handler =
        std::make_shared<Handler>(trust, token, forwarded, forwarding_permits, options.host_decision_bound);
    asio::steady_timer opening_bound(co_await asio::this_coro::executor, options.opening_bound);
    // connect_body takes the request, the authentication and the options by reference, so this
    // coroutine's frame has to outlive it.
    auto body = async::run_on(strand, connect_body(strand, request, authentication, handler, options, nonce));
    // As with the host-key decision, the body is captured so that its failure ends the race at
    // once; uncaptured, a refused login would surface only when the opening bound ran out.
    auto result = co_await (token.cancelled() || detail::capture(std::move(body)) ||
                            opening_bound.async_wait(asio::use_awaitable));
    // A body that failed because of the cancellation (a host-key wait it ended, say) is a cancellation too.
    if (result.index() == 0 || token.is_cancelled())
        throw Error("Connection canceled");
    if (result.index() == 2)
        throw Error("SSH opening timed out");
    auto connection = std::get<1>(result).get();

    auto session = std::shared_ptr<Session>(new Session(token, std::move(connection.guard), connection.client,
                                                        forwarded, std::move(forwarding_permits)));
    // The session now holds the token, so leaving this function must no longer cancel it.
    release.armed = false;
    TerminalTask::start(session, connection.client, std::move(connection.terminal), std::move(prefix));
    co_return session;
}

// Not a coroutine on purpose: it builds an argument of the awaited call (see common/async/async.hpp).
asio::awaitable<std::shared_ptr<Session>> Session::open_with_cancel(Request request,
                                                                    Authentication authentication,
                                                                    std::shared_ptr<TrustProvider> trust,
                                                                    async::CancellationToken token) {
    OpenOptions options;
    return open_with_cancel(std::move(request), std::move(authentication), std::move(trust), std::move(token),
                            std::move(options));
}

// Queues a command, waiting at most `wait` for room. A wait of zero amounts to a single try.
asio::awaitable<Session::Sent> Session::send(Command command, std::chrono::steady_clock::duration wait) {
    using Clock = std::chrono::steady_clock;
    using Push = BoundedQueue<Command>::Push;
    // A fixed deadline keeps lost races from stretching the wait: with 100 ms allowed and the
    // freed place lost to another sender after 60 ms, the next round waits at most 40 ms.
    auto deadline = Clock::now() + wait;
    for (;;) {
        // try_push moves the command out only when it accepts it, so after `full` the same object
        // can be offered again.
        auto pushed = commands_->try_push(command);
        if (pushed == Push::pushed)
            co_return Sent::queued;
        if (pushed == Push::closed)
            co_return Sent::closed;
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero() ||
            !co_await async::with_timeout(commands_->wait_writable(), left))
            co_return Sent::full;
    }
}

asio::awaitable<std::vector<Event>> Session::take_events(std::chrono::steady_clock::duration wait) {
    auto self = shared_from_this();
    // Held for the whole call, so two concurrent callers cannot split one run of events between
    // them. The time spent waiting for this lock is not part of `wait`.
    auto held = co_await events_lock_.lock();
    auto& queue = *events_;
    std::vector<Event> out;
    out.reserve(kEventQueueSize);
    // Waits only when there is nothing to return yet. Whether the wait timed out does not matter,
    // because the loop below finds out by popping.
    if (queue.size() == 0 && !queue.is_closed())
        co_await async::with_timeout(queue.wait_readable(), wait);
    // The cap equals the queue's capacity. Without it, a producer that refills the queue as fast
    // as it is drained could keep this loop from returning.
    while (out.size() < kEventQueueSize) {
        auto event = queue.try_pop();
        if (!event)
            break;
        out.push_back(std::move(*event));
    }
    // The terminal has ended and its queue is drained: the end is told again on every call.
    if (out.empty() && queue.is_closed() && is_closed()) {
        auto status = co_await exit_status_.lock();
        out.push_back(Event::closed(*status));
    }
    co_return out;
}

std::optional<std::string> Session::failure() const {
    // The text is copied under the lock, so the caller's copy is unaffected by later changes.
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

asio::awaitable<void> Session::close() {
    // Set before the cancel, so a task woken by the token already sees the session as closed.
    closed_.store(true);
    token_.cancel();
    co_await shutdown_client();
}

// Shuts the socket first, so that pending network work fails and whoever holds the locks below can
// let go of them. Errors and timeouts are swallowed, and a second call finds both handles empty.
asio::awaitable<void> Session::shutdown_client() {
    (void)guard_->shutdown();
    auto self = shared_from_this();
    // A coroutine lambda reads its captures from the closure object, not from its own frame. The
    // closure is therefore a named local that lives until the await below is over.
    auto release = [self]() -> asio::awaitable<void> {
        {
            auto files = co_await self->sftp_.lock();
            // Files are closed while the client still exists, and the inner scope gives up this
            // lock before the client's is taken. An error here is dropped so that the disconnect
            // still happens.
            if (auto cached = std::exchange(*files, nullptr)) {
                try {
                    co_await cached->close();
                } catch (...) {
                }
            }
        }
        auto handle = co_await self->client_.lock();
        // Taking the pointer out under the lock means only one caller runs the disconnect.
        auto client = std::exchange(*handle, nullptr);
        if (!client)
            co_return;
        co_await within(client->run(disconnect_on_strand(client, "session closed")), std::chrono::seconds(1));
    };
    try {
        // Limits everything together, including the waits for both locks; the disconnect has its
        // own limit of one second within these five.
        co_await within(release(), std::chrono::seconds(5));
    } catch (...) {
    }
}

} // namespace tolvane::connection_core::session
