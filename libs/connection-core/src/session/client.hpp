#pragma once

#include "channel.hpp"
#include "keepalive.hpp"
#include "tolvane/common/async/run_on.hpp"
#include "tolvane/connection_core/session/config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;
struct ssh_message_struct;
struct ssh_counter_struct;

namespace tolvane::connection_core::session {

class Client;

// A channel the server asked to open and that has not been answered yet. Used at most once: accepted, or
// refused, which destroying it unanswered does too. It may move to any task and be answered much later;
// the answer is carried out on the client's strand, and after the connection has ended it changes nothing.
class PendingOpen {
public:
    PendingOpen() = default;
    PendingOpen(PendingOpen&& other) noexcept
        : client_(std::move(other.client_))
        , message_(std::exchange(other.message_, nullptr)) {}
    PendingOpen& operator=(PendingOpen&& other) noexcept;
    PendingOpen(const PendingOpen&) = delete;
    PendingOpen& operator=(const PendingOpen&) = delete;
    ~PendingOpen() { refuse(); }

    bool valid() const noexcept { return message_ != nullptr; }

    // Confirms the channel to the server and hands out its local end, which is destroyed on the client's
    // strand; nullptr when the connection (or the open) is gone. Usable from any executor. `window`: the
    // receive window the channel keeps (the connection's initial window when not given).
    boost::asio::awaitable<std::shared_ptr<Channel>> accept(std::optional<std::uint32_t> window = {});
    // Answers with an open failure now (without waiting). Idempotent.
    void refuse() noexcept;

private:
    friend class Client;
    PendingOpen(std::weak_ptr<Client> client, ssh_message_struct* message) noexcept
        : client_(std::move(client))
        , message_(message) {}

    std::weak_ptr<Client> client_;
    ssh_message_struct* message_ = nullptr;
};

// Decides what becomes of a channel the server opens. Runs on the client's strand inside the pump and
// must not wait. Returning false refuses the open at once.
class ServerChannelSink {
public:
    virtual ~ServerChannelSink() = default;
    virtual bool server_channel_open(Client& client, ssh_message_struct* message) = 0;
};

// One SSH connection driven by libssh in non-blocking mode. Every libssh call for the connection (and its
// channels) runs on the client's strand, so no two ever run at once. Socket readiness comes from Asio on a
// duplicate of the descriptor; each operation retries its libssh call on SSH_AGAIN and sleeps until the
// connection has read something new. The client also runs its own keepalive and inactivity timers.
class Client : public std::enable_shared_from_this<Client> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // `fd` is a connected TCP socket; the client owns it from here on.
    static std::shared_ptr<Client> create(boost::asio::any_io_executor executor, int fd, ClientConfig config);
    ~Client();

    const Strand& strand() const noexcept { return strand_; }

    // Runs `op` on the strand; usable from any executor. Cancellation of the caller is passed on.
    template <class T> boost::asio::awaitable<T> run(boost::asio::awaitable<T> op) {
        return async::run_on(strand_, std::move(op));
    }

    // ---- everything below runs on the strand ----

    ssh_session_struct* raw() const noexcept { return session_; }
    bool ended() const noexcept { return ended_; }
    // Why the client ended the connection itself (its keepalive); empty when it did not.
    const std::string& ended_because() const noexcept { return ended_because_; }
    std::string last_error() const;
    const ClientConfig& config() const noexcept { return config_; }
    // The quickest channel open so far, from its request to the server's answer: about one round trip of
    // the link. Nothing before the first open.
    std::optional<std::chrono::steady_clock::duration> round_trip() const noexcept { return round_trip_; }

    // Sets the options (algorithms, re-key limits, no configuration or known-hosts files) and the user.
    void configure(const std::string& username);

    // Version exchange and key exchange; throws with libssh's text.
    boost::asio::awaitable<void> handshake();

    // Call after every libssh call made outside `retry`: wakes the waiters when something was read and
    // watches for the socket becoming writable when libssh has output queued.
    void after_call();

    // Calls `call` until it stops answering SSH_AGAIN (or SSH_AUTH_AGAIN), sleeping in between.
    template <class F> boost::asio::awaitable<int> retry(F call, int again) {
        for (;;) {
            int rc = call();
            after_call();
            if (rc != again)
                co_return rc;
            co_await wait_progress();
        }
    }

    // Sleeps until the connection has read something new or has ended.
    boost::asio::awaitable<void> wait_progress();

    // Called (on the strand) whenever `wait_progress` waiters are woken; lets one task wait for the
    // connection and for other things at once without racing waits against each other.
    void set_progress_hook(std::function<void()> hook) { progress_hook_ = std::move(hook); }

    // Opens a session channel with a receive window of `window` bytes (the configuration's initial window
    // when not given).
    boost::asio::awaitable<std::unique_ptr<Channel>>
    open_session_channel(std::optional<std::uint32_t> window = {});

    // Opens a "direct-tcpip" channel to `host`:`port` on the server's side, naming the local program that
    // asked for it, with a receive window of `window` bytes. Throws with libssh's text when the server
    // refuses or the connection fails; a cancelled open frees the half-open channel.
    boost::asio::awaitable<std::unique_ptr<Channel>>
    open_direct_tcpip(const std::string& host, std::uint16_t port, const std::string& originator,
                      std::uint16_t originator_port, std::uint32_t window);

    // Wakes every `wait_progress` waiter, as new data would; for tasks that wait for the connection and
    // also for something of their own.
    void wake() { notify(); }

    // Starts the keepalive and inactivity timers.
    void start_timers();

    // Keeps a server-opened channel's open request unanswered for a later decision. Only for the message
    // handed to a ServerChannelSink, which then returns true.
    PendingOpen hold(ssh_message_struct* message);

    // The connection's global requests ("tcpip-forward", its cancellation and the keepalive probe) share
    // one state inside libssh: a reply can only be told apart from another's when one is outstanding at
    // a time. They take turns through this gate.
    //
    // "tcpip-forward": the port the server's success reply carries (always 0 after a request for a given
    // port; -1 when the reply to a request for any port carried none), nullopt when the server refuses or
    // the connection ends first.
    boost::asio::awaitable<std::optional<long>> listen_forward(const std::string& address,
                                                               std::uint16_t port);
    // "cancel-tcpip-forward": true when the server confirms.
    boost::asio::awaitable<bool> cancel_forward(const std::string& address, std::uint16_t port);

    // Where server-opened channels go; without a sink every one is refused.
    void set_server_channel_sink(std::shared_ptr<ServerChannelSink> sink) { sink_ = std::move(sink); }

    // Ends the connection at once: the socket is shut down and every waiter wakes to find it ended.
    // `because` is kept for whoever reports the end.
    void end(std::string because = {});

    // Sends a disconnect (reason 11, `description`) when still possible and frees the libssh session and
    // its channels. Idempotent.
    void disconnect(const std::string& description) noexcept;

    std::uint64_t bytes_received() const noexcept;
    std::uint64_t bytes_sent() const noexcept;

private:
    friend class Channel;
    Client(boost::asio::any_io_executor executor, int fd, ClientConfig config);

    void arm_read();
    void arm_write();
    void on_ready();
    bool pump_once();
    bool take_server_message();
    void schedule_pump();
    void notify();
    void note_traffic();
    boost::asio::awaitable<void> keepalive_loop();
    boost::asio::awaitable<void> keepalive_probe();
    void free_session(bool send_disconnect, const std::string& description) noexcept;
    void flush_output() noexcept;
    boost::asio::awaitable<int> open_timed(std::function<int()> open);

    // The global-request gate (on the strand).
    class GlobalTurn;
    boost::asio::awaitable<GlobalTurn> take_global_turn();
    boost::asio::awaitable<int> global_request(std::function<int()> call);

    // Held server-opened channel requests (on the strand).
    friend class PendingOpen;
    std::shared_ptr<Channel> accept_held(ssh_message_struct* message, std::optional<std::uint32_t> window);
    void refuse_held(ssh_message_struct* message) noexcept;

    Strand strand_;
    ClientConfig config_;
    std::optional<std::chrono::steady_clock::duration> round_trip_;
    ssh_session_struct* session_ = nullptr;
    ssh_event_struct* event_ = nullptr;
    std::unique_ptr<ssh_counter_struct> counter_;
    int fd_ = -1;                                     // given to libssh
    boost::asio::posix::stream_descriptor readiness_; // a duplicate, watched for readiness
    boost::asio::steady_timer progress_;
    std::set<Channel*> channels_;
    std::shared_ptr<ServerChannelSink> sink_;
    std::function<void()> progress_hook_;
    std::uint64_t seen_in_bytes_ = 0;
    bool read_armed_ = false;
    bool write_armed_ = false;
    bool ended_ = false;
    std::string ended_because_;
    bool timers_started_ = false;
    bool authenticated_ = false;
    bool global_busy_ = false;   // a global request is outstanding
    bool probing_ = false;       // and it is the keepalive's probe
    bool global_broken_ = false; // one was abandoned: libssh's state is unknown, no more may be sent
    std::set<ssh_message_struct*> held_;
    bool pump_posted_ = false;
    bool pumping_ = false;
    boost::asio::steady_timer keepalive_timer_;
    std::optional<KeepaliveSchedule> keepalive_; // from start_timers on
    std::uint64_t heard_in_bytes_ = 0;           // bytes read when the keepalive last heard of them
    std::uint64_t sent_out_bytes_ = 0;           // bytes written, probes left out, likewise
    std::uint64_t probe_out_bytes_ = 0;          // bytes the keepalive's probes wrote

public:
    // Server-opened channels are only looked at once the connection is authenticated.
    void set_authenticated() noexcept { authenticated_ = true; }
};

} // namespace tolvane::connection_core::session
