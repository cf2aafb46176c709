// Remote execution against the real OpenSSH server of tests/harness/sshd.
#include "support/harness.hpp"
#include "tolvane/connection_core/exec/execution.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::connection_core::testing;
using tolvane::connection_core::exec::execute;
using tolvane::connection_core::exec::Execution;
namespace asio = boost::asio;

class IntegrationExec : public ConnectedTest {
protected:
    // The default limit of 30 seconds leaves ample room for the short commands, and the default
    // token is one that nobody cancels.
    Execution run(const std::string& command, std::chrono::nanoseconds timeout = std::chrono::seconds(30),
                  async::CancellationToken cancel = {}) {
        return runner.run(execute(session, command, timeout, cancel));
    }
};

TEST_F(IntegrationExec, ExitStatusMakesTheRunCompletedWhateverItsValue) {
    auto e = run("printf out; printf err >&2; exit 3");
    // The fields are state, standard output, standard error, exit status and truncated; status 3
    // still counts as completed because a status arrived.
    EXPECT_EQ(e, (Execution{"completed", "out", "err", 3u, false}));
}

TEST_F(IntegrationExec, OutputBeyondTheCapIsCutAndLeavesTheStateUnknown) {
    // 300000 bytes go to standard output and 262144 (256 KiB) are kept. The ten b's are written
    // after that, so their arrival and the exit status show that the channel is still read past
    // the cut.
    auto e = run("head -c 300000 /dev/zero | tr '\\0' a; head -c 10 /dev/zero | tr '\\0' b >&2");
    EXPECT_EQ(e.stdout_text, std::string(262144, 'a'));
    EXPECT_EQ(e.stderr_text, std::string(10, 'b'));
    EXPECT_TRUE(e.truncated);
    EXPECT_EQ(e.exit_status, 0u);
    EXPECT_EQ(e.state, "unknown");
}

TEST_F(IntegrationExec, KilledBySignalHasNoStatus) {
    // $$ is the remote shell's own process id, so the shell dies by the signal and has no exit
    // status to report.
    auto e = run("echo before; kill -9 $$");
    EXPECT_EQ(e, (Execution{"unknown", "before\n", "", std::nullopt, false}));
}

TEST_F(IntegrationExec, InvalidUtf8ComesBackReplaced) {
    // The octal bytes are FF, then E2 82, the first two of a three-byte character. Each of the two
    // faults becomes one U+FFFD.
    auto e = run("printf '\\377ok\\342\\202'");
    EXPECT_EQ(e.stdout_text, "\xEF\xBF\xBDok\xEF\xBF\xBD");
    EXPECT_EQ(e.state, "completed");
}

TEST_F(IntegrationExec, TimeLimitEndsTheRunAndTheSessionStaysUsable) {
    auto started = std::chrono::steady_clock::now();
    auto e = run("echo started; sleep 30", std::chrono::seconds(2));
    // Far below the 30 seconds of the sleep, so a pass means that the limit of 2 seconds ended the
    // run.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(e, (Execution{"unknown", "started\n", "", std::nullopt, false}));
    EXPECT_FALSE(session->is_closed());
    EXPECT_EQ(run("echo again"), (Execution{"completed", "again\n", "", 0u, false}));
}

TEST_F(IntegrationExec, CallerCancellationReturnsPromptlyWithOutputSoFar) {
    async::CancellationToken cancel;
    auto started = std::chrono::steady_clock::now();
    // Session and token are parameters, so the coroutine's frame holds them; captures would live
    // in the lambda object instead.
    auto e = runner.run(
        [](std::shared_ptr<Session> s, async::CancellationToken cancel) -> asio::awaitable<Execution> {
            // 1.5 seconds leave time for "partial" to arrive while the sleep still has most of its
            // 60 seconds to go.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
            // The timer stays in the outer coroutine's frame and is used by reference. The token
            // is passed by value, and cancelling this copy also stops the run that was given
            // another.
            auto stop = [](asio::steady_timer& t, async::CancellationToken c) -> asio::awaitable<void> {
                co_await t.async_wait(asio::use_awaitable);
                c.cancel();
            };
            asio::co_spawn(co_await asio::this_coro::executor, stop(timer, cancel), asio::detached);
            co_return co_await execute(s, "echo partial; sleep 60", std::chrono::seconds(100), cancel);
        }(session, cancel));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(e, (Execution{"unknown", "partial\n", "", std::nullopt, false}));
    EXPECT_FALSE(session->is_closed());
}

TEST_F(IntegrationExec, AlreadyCancelledRunSendsNothing) {
    async::CancellationToken cancel;
    cancel.cancel();
    // A run cancelled beforehand returns a default Execution and throws nothing.
    EXPECT_EQ(run("touch never-sent", std::chrono::seconds(5), cancel), Execution{});
}

TEST_F(IntegrationExec, ClosedSessionIsRefused) {
    runner.run(session->close());
    try {
        run("true");
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Session is closed");
    }
}

TEST_F(IntegrationExec, ConcurrentRunsEachGetTheirOwnChannel) {
    auto both =
        runner.run([](std::shared_ptr<Session> s) -> asio::awaitable<std::pair<Execution, Execution>> {
            using namespace boost::asio::experimental::awaitable_operators;
            // Named tokens, not braced arguments inside the co_await (see common/async/async.hpp).
            async::CancellationToken first, second;
            // The first command sleeps, so the second one's output arrives while the first is
            // still open; output on a shared channel would show up in the wrong result. The &&
            // waits for both.
            auto [a, b] = co_await (execute(s, "sleep 1; echo one", std::chrono::seconds(20), first) &&
                                    execute(s, "echo two >&2", std::chrono::seconds(20), second));
            co_return std::pair{a, b};
        }(session));
    EXPECT_EQ(both.first, (Execution{"completed", "one\n", "", 0u, false}));
    EXPECT_EQ(both.second, (Execution{"completed", "", "two\n", 0u, false}));
}
