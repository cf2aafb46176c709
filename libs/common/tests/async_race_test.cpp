/*
 * Checks with_timeout and until_cancelled, which race an operation against a timer or a
 * CancellationToken. Small helper coroutines play an operation that hangs, one that succeeds at
 * once and one that fails, and run() drives the race to its end on the test's io_context. The
 * loser must be cancelled and gone from the context by then: a 24-hour sleep or timer left behind
 * would keep run() from returning.
 */
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::async;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Sleeps "forever" and records whether it was cancelled.
asio::awaitable<int> sleep_long(bool& cancelled) {
    try {
        co_await sleep_for(24h);
    } catch (const boost::system::system_error& e) {
        cancelled = e.code() == asio::error::operation_aborted;
        // Passed on so that the race sees an aborted operation. Swallowed here, the cancel would
        // look like an ordinary result of 0.
        throw;
    }
    co_return 0;
}

asio::awaitable<int> answer() {
    co_return 42;
}

asio::awaitable<int> fail() {
    // Puts a timer wait before the throw, so the error comes out of an operation that was already
    // under way.
    co_await sleep_for(0ms);
    throw Error("Host key changed");
}

template <class T> T run(asio::io_context& ctx, asio::awaitable<T> op) {
    auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
    ctx.run();
    // A context that ran out of work stays stopped, and the next run() would return at once. Some
    // tests call this helper twice on one context, and get() comes last so that its exception
    // cannot skip the restart.
    ctx.restart();
    return fut.get();
}

} // namespace

TEST(WithTimeout, FiresAndCancelsTheInnerOperation) {
    asio::io_context ctx;
    bool cancelled = false;
    auto result = run(ctx, with_timeout(sleep_long(cancelled), 1ms));
    EXPECT_FALSE(result);
    EXPECT_TRUE(cancelled); // and run() returned: nothing of it is left on the context
}

TEST(WithTimeout, ReturnsTheResultWhenTheOperationWins) {
    asio::io_context ctx;
    // Without an Error the result is wrapped in an optional, since a timeout must be told apart
    // from a value. With one, the plain value comes back and a timeout throws.
    EXPECT_EQ(run(ctx, with_timeout(answer(), 24h)), std::optional<int>(42));
    EXPECT_EQ(run(ctx, with_timeout(answer(), 24h, Error("Timed out"))), 42);
}

TEST(WithTimeout, PassesTheOperationsErrorOn) {
    asio::io_context ctx;
    try {
        run(ctx, with_timeout(fail(), 24h));
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Host key changed");
    }
}

TEST(WithTimeout, ThrowsTheGivenErrorOnTimeout) {
    asio::io_context ctx;
    bool cancelled = false;
    try {
        run(ctx, with_timeout(sleep_long(cancelled), 1ms, Error("Connection timed out")));
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Connection timed out");
    }
    EXPECT_TRUE(cancelled);
}

TEST(WithTimeout, TimedOutLockWaitLeavesTheQueue) {
    asio::io_context ctx;
    AsyncMutex m;
    auto holder = m.try_lock();
    auto got = run(ctx, with_timeout(m.lock(), 1ms));
    EXPECT_FALSE(got);
    holder->unlock();
    EXPECT_FALSE(m.is_locked()); // no abandoned waiter took it
}

TEST(WithTimeout, VoidOperations) {
    asio::io_context ctx;
    // With no value to return, the result only says whether the operation finished: true for the 0
    // ms sleep, false for the one cut off after 1 ms.
    EXPECT_TRUE(run(ctx, with_timeout(sleep_for(0ms), 24h)));
    EXPECT_FALSE(run(ctx, with_timeout(sleep_for(24h), 1ms)));
}

TEST(UntilCancelled, CancellingTheTokenEndsTheOperation) {
    asio::io_context ctx;
    CancellationToken root;
    auto token = root.child();
    bool cancelled = false;
    auto fut = asio::co_spawn(ctx, until_cancelled(token, sleep_long(cancelled)), asio::use_future);
    ctx.poll(); // the operation is running
    // Cancels the parent, not the token being watched, so the signal also has to pass through the
    // tree.
    root.cancel();
    ctx.run();
    EXPECT_FALSE(fut.get());
    EXPECT_TRUE(cancelled);
}

TEST(UntilCancelled, AlreadyCancelledTokenNeverStartsTheOperation) {
    asio::io_context ctx;
    CancellationToken token;
    token.cancel();
    bool started = false;
    // An asio::awaitable starts only when it is awaited, so op(started) alone leaves the flag
    // false. Setting it would need the race to run the body.
    auto op = [](bool& started) -> asio::awaitable<int> {
        started = true;
        co_return 1;
    };
    EXPECT_FALSE(run(ctx, until_cancelled(token, op(started))));
    EXPECT_FALSE(started);
    try {
        run(ctx, until_cancelled(token, op(started), Error("Vault locked; sync cancelled")));
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Vault locked; sync cancelled");
    }
}

TEST(UntilCancelled, FinishedOperationLeavesTheTokenUntouched) {
    asio::io_context ctx;
    CancellationToken token;
    EXPECT_EQ(run(ctx, until_cancelled(token, answer())), std::optional<int>(42));
    EXPECT_TRUE(run(ctx, until_cancelled(token, sleep_for(0ms))));
    // Ending the losing wait must not cancel the token, which the two calls above share.
    EXPECT_FALSE(token.is_cancelled());
}
