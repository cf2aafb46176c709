#include "client.hpp"
#include "tolvane/common/error.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <libssh/libssh.h>

namespace tolvane::connection_core::session {

namespace asio = boost::asio;

namespace {

// A listener nobody ever asked for: every server answers its cancellation, so the answer proves the
// server alive without touching any real forwarding.
constexpr const char* kKeepaliveProbeHost = "keepalive.invalid";

} // namespace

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
        // While a tunnel request holds the turn, a probe cannot go out and must not count as unanswered.
        // While an unanswered probe holds it, the due probe counts as the probe does.
        const bool other_request = global_busy_ && !probing_;
        switch (keepalive_->look(KeepaliveSchedule::Clock::now(), !other_request)) {
        case KeepaliveSchedule::Step::Wait:
            break;
        case KeepaliveSchedule::Step::End:
            end(std::string(kNoAnswerFromServer));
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
        // Named before the co_await (see common/async/async.hpp).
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

asio::awaitable<std::optional<long>> Client::listen_forward(const std::string& address, std::uint16_t port) {
    auto turn = co_await take_global_turn();
    int bound = 0;
    std::function<int()> call = [this, address, port, &bound] {
        return session_ ? ssh_channel_listen_forward(session_, address.c_str(), port, &bound) : SSH_ERROR;
    };
    // A refusal is told by libssh's error, which the request sets anew (the server may send other
    // packets with it, such as a debug message saying why).
    std::string error_before = session_ ? ssh_get_error(session_) : "";
    int rc = co_await global_request(call);
    if (!session_ || ended_)
        co_return std::nullopt;
    if (rc == SSH_OK)
        co_return port == 0 ? static_cast<long>(bound) : 0L;
    const bool refused =
        ssh_get_error_code(session_) == SSH_REQUEST_DENIED && error_before != ssh_get_error(session_);
    // libssh also fails a success for any port whose reply carried none.
    if (port == 0 && !refused && ssh_is_connected(session_))
        co_return -1L;
    co_return std::nullopt;
}

asio::awaitable<bool> Client::cancel_forward(const std::string& address, std::uint16_t port) {
    auto turn = co_await take_global_turn();
    std::function<int()> call = [this, address, port] {
        return session_ ? ssh_channel_cancel_forward(session_, address.c_str(), port) : SSH_ERROR;
    };
    int rc = co_await global_request(call);
    co_return rc == SSH_OK;
}

} // namespace tolvane::connection_core::session
