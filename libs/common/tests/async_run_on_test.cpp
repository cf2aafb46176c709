#include "tolvane/common/async/race.hpp"
#include "tolvane/common/async/run_on.hpp"
#include "tolvane/common/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace tolvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Races between a task on one strand and an operation on another, on several threads: the winner's
// cancellation reaches the operation's strand from outside it, often just as the operation ends by itself.
// Every round must end with one of the two results and nothing touched after it was freed (the sanitizer
// build checks that).
TEST(RunOn, CancellationFromAnotherStrandAsTheOperationEnds) {
    async::Runtime runtime(4, 1);
    auto callers = asio::make_strand(runtime.executor());
    auto operations = asio::make_strand(runtime.executor());
    auto sleep_then = [](std::chrono::microseconds d, int value) -> asio::awaitable<int> {
        co_await async::sleep_for(d);
        co_return value;
    };
    for (int round = 0; round < 3000; ++round) {
        // Both ends near each other, either one first.
        const auto near = std::chrono::microseconds(round % 50);
        const auto other = std::chrono::microseconds(round * 7 % 50);
        auto race = [&]() -> asio::awaitable<int> {
            auto result = co_await (sleep_then(near, 1) || async::run_on(operations, sleep_then(other, 2)));
            co_return result.index() == 0 ? std::get<0>(result) : std::get<1>(result);
        };
        const int winner = asio::co_spawn(callers, race(), asio::use_future).get();
        ASSERT_TRUE(winner == 1 || winner == 2) << "round " << round;
    }
}

// The operation's result and its exception come back to the caller unchanged, and it ran on the strand.
TEST(RunOn, ResultsAndFailuresPassThrough) {
    async::Runtime runtime(2, 1);
    auto strand = asio::make_strand(runtime.executor());
    auto on_strand = [&]() -> asio::awaitable<bool> {
        co_return strand.running_in_this_thread();
    };
    EXPECT_TRUE(
        asio::co_spawn(runtime.executor(), async::run_on(strand, on_strand()), asio::use_future).get());
    auto failing = []() -> asio::awaitable<int> {
        throw Error("Host key changed");
        co_return 0;
    };
    auto done = asio::co_spawn(runtime.executor(), async::run_on(strand, failing()), asio::use_future);
    try {
        done.get();
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        EXPECT_EQ(e.sentence(), "Host key changed");
    }
}

// Cancelling the caller cancels the operation on the strand, which then ends at once.
TEST(RunOn, TheCallersCancellationReachesTheOperation) {
    async::Runtime runtime(2, 1);
    auto strand = asio::make_strand(runtime.executor());
    const auto started = std::chrono::steady_clock::now();
    auto race = [&]() -> asio::awaitable<bool> {
        co_return co_await async::with_timeout(async::run_on(strand, async::sleep_for(24h)), 10ms);
    };
    EXPECT_FALSE(asio::co_spawn(runtime.executor(), race(), asio::use_future).get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}
