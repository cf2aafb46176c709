#include "session/access.hpp"
#include "session/awaiting.hpp"
#include "streams.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/exec/execution.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tolvane::connection_core::exec {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using session::SessionAccess;
using session::detail::capture;

namespace {

// What the run gathers. Written on the client's strand only (by the data callback and the run); read by
// the caller once the channel is closed there.
struct Gathered {
    std::string out, err;
    std::optional<std::uint32_t> exit_status;
    bool truncated = false;
    bool failed = false;
    bool read_to_end = false;
    std::unique_ptr<detail::StreamChannel> channel;

    void keep(bool is_stderr, std::span<const unsigned char> bytes) {
        auto& into = is_stderr ? err : out;
        auto room = kKeptPerStream - into.size();
        auto take = std::min(room, bytes.size());
        into.append(reinterpret_cast<const char*>(bytes.data()), take);
        if (take < bytes.size())
            truncated = true;
    }
};

Execution result_of(const Gathered& g);

// Locks the client handle only while the channel is being opened.
asio::awaitable<std::shared_ptr<session::Client>> open_channel(std::shared_ptr<session::Session> session,
                                                               std::shared_ptr<Gathered> gathered) {
    auto handle = co_await SessionAccess(*session).client_handle().lock();
    auto client = *handle;
    if (!client)
        throw Error("Session is closed");
    auto opening = [](std::shared_ptr<session::Client> client,
                      std::shared_ptr<Gathered> g) -> asio::awaitable<void> {
        // The channel (and with it this sink) belongs to `g`, so the plain pointer cannot outlive it.
        auto* into = g.get();
        g->channel = co_await detail::StreamChannel::open(
            client, [into](bool is_stderr, auto bytes) { into->keep(is_stderr, bytes); });
    };
    co_await client->run(opening(client, gathered));
    co_return client;
}

// On the client's strand: exec, end of input, then every message until the channel closes.
asio::awaitable<void> run_command(std::shared_ptr<Gathered> g, std::string command) {
    auto& channel = *g->channel;
    if (!co_await channel.request_exec(command))
        throw Error("The server refused the command");
    channel.send_eof();
    for (;;) {
        if (auto status = channel.channel().exit_status())
            g->exit_status = status;
        if (channel.ended())
            break;
        co_await channel.client().wait_progress();
    }
    if (auto status = channel.channel().exit_status())
        g->exit_status = status;
    g->read_to_end = true;
}

// Closing only frees the channel (libssh sends CLOSE and takes the answer later), so it never waits on
// the server. The result is built here, where the data callback runs, once no more data can come.
asio::awaitable<Execution> close_and_collect(std::shared_ptr<Gathered> g) {
    if (g->channel) {
        if (auto status = g->channel->channel().exit_status(); status && !g->exit_status)
            g->exit_status = status;
        g->channel->close();
        g->channel.reset();
    }
    co_return result_of(*g);
}

std::chrono::nanoseconds opening_bound(std::chrono::nanoseconds timeout) {
    return std::min<std::chrono::nanoseconds>(timeout, kMaxOpening);
}

Execution result_of(const Gathered& g) {
    Execution e;
    e.stdout_text = decode_lossy(g.out);
    e.stderr_text = decode_lossy(g.err);
    e.truncated = g.truncated;
    if (!g.failed) {
        e.exit_status = g.exit_status;
        if (g.read_to_end && g.exit_status && !g.truncated)
            e.state = "completed";
    }
    return e;
}

} // namespace

asio::awaitable<Execution> execute(std::shared_ptr<session::Session> session, std::string command,
                                   std::chrono::nanoseconds timeout, async::CancellationToken cancel) {
    check_command(command);
    check_timeout(timeout);
    if (session->is_closed())
        throw Error("Session is closed");
    if (timeout < std::chrono::nanoseconds::zero())
        timeout = std::chrono::nanoseconds::zero();

    auto executor = co_await asio::this_coro::executor;
    auto gathered = std::make_shared<Gathered>();
    const auto& session_token = session->token();
    if (cancel.is_cancelled() || session_token.is_cancelled())
        co_return Execution{};

    asio::steady_timer open_timer(executor, opening_bound(timeout));
    auto opened =
        co_await (cancel.cancelled() || session_token.cancelled() ||
                  capture(open_channel(session, gathered)) || open_timer.async_wait(asio::use_awaitable));
    std::shared_ptr<session::Client> client;
    if (opened.index() == 2 && !cancel.is_cancelled() && !session_token.is_cancelled())
        client = std::get<2>(opened).get(); // the server's or the session's refusal is the caller's error
    if (!client) {
        // Cancelled or out of time: a channel that opened meanwhile is closed again, on its strand.
        if (opened.index() == 2 && !std::get<2>(opened).error && std::get<2>(opened).value)
            co_await (*std::get<2>(opened).value)->run(close_and_collect(gathered));
        co_return Execution{};
    }

    // From here on everything ends in an Execution.
    asio::steady_timer run_timer(executor, timeout);
    if (!cancel.is_cancelled() && !session_token.is_cancelled()) {
        auto ran = co_await (cancel.cancelled() || session_token.cancelled() ||
                             capture(client->run(run_command(gathered, command))) ||
                             run_timer.async_wait(asio::use_awaitable));
        if (ran.index() == 2 && std::get<2>(ran).error)
            gathered->failed = true;
        if (ran.index() != 2)
            gathered->read_to_end = false;
    }
    co_return co_await client->run(close_and_collect(gathered));
}

} // namespace tolvane::connection_core::exec
