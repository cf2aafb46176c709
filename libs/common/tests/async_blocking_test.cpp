/*
 * Checks that work handed to a thread pool through run_blocking comes back properly to the
 * awaiting coroutine: its value, its exception and the state its callable owns. The first tests
 * spawn coroutines on an io_context that the test thread drives itself. The later ones use a
 * Runtime, where the coroutines go on without the test thread, which waits on a future or promise
 * instead. Where a guard of an AsyncMutex is moved into the job, is_locked() tells whether the job
 * has let go of it.
 */
#include "async_test_support.hpp"
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/error.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tolvane;
using namespace tolvane::async;
using namespace tolvane::async::test;
namespace asio = boost::asio;

namespace {} // namespace

TEST(RunBlocking, ReturnsTheResultOnTheCallersExecutor) {
    asio::io_context ctx;
    asio::thread_pool pool(2);
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<bool> {
            // The job runs on a pool thread, but the coroutine has to resume on `ctx`. Only the
            // thread inside ctx.run() passes running_in_this_thread(), so a resume left on a pool
            // thread would give false even with v == 42.
            int v = co_await run_blocking(pool, [] { return 41 + 1; });
            co_return v == 42 && ctx.get_executor().running_in_this_thread();
        },
        asio::use_future);
    ctx.run();
    EXPECT_TRUE(fut.get());
    pool.join();
}

TEST(RunBlocking, PropagatesErrorsAndOtherExceptions) {
    asio::io_context ctx;
    asio::thread_pool pool(1);
    auto error = asio::co_spawn(
        ctx, run_blocking(pool, []() -> int { throw Error("outer", Error("Vault file is unreadable")); }),
        asio::use_future);
    auto other =
        asio::co_spawn(ctx, run_blocking(pool, [] { throw std::runtime_error("boom"); }), asio::use_future);
    ctx.run();
    try {
        error.get();
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        // full() joins the outer message and its nested cause, so this match shows that the whole
        // chain crossed the threads, not just the outer text.
        EXPECT_EQ(e.full(), "outer: Vault file is unreadable");
    }
    EXPECT_THROW(other.get(), std::runtime_error);
    pool.join();
}

TEST(RunBlocking, MovedGuardIsReleasedByTheJobAfterTheAwaiterIsCancelled) {
    asio::io_context ctx;
    asio::thread_pool pool(1);
    AsyncMutex m;
    std::latch job_started(1);
    std::promise<void> let_job_finish;
    // The shared future can be copied, so the job holds its own copy by value. Together with the
    // latch it keeps the job at a known point between start and end.
    auto job_may_finish = let_job_finish.get_future().share();
    asio::cancellation_signal cancel;
    std::exception_ptr awaiter_result;
    bool awaiter_done = false;

    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await m.lock();
            auto job = [g = std::move(guard), &job_started, job_may_finish] {
                job_started.count_down();
                job_may_finish.wait();
            };
            co_await run_blocking(pool, std::move(job));
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
            awaiter_result = e;
            awaiter_done = true;
        }));
    // Takes the free lock and hands the job to the pool, then returns. A run() here would hang,
    // because the job waits for a promise that is set only further down.
    ctx.poll();
    job_started.wait();
    cancel.emit(asio::cancellation_type::terminal);
    ctx.poll();
    // The awaiter ends while the job is still blocked: cancelling gives up the wait and does not
    // interrupt the pool thread.
    ASSERT_TRUE(awaiter_done);
    EXPECT_TRUE(is_aborted(awaiter_result));
    EXPECT_TRUE(m.is_locked()); // the job still runs and still holds the guard

    std::vector<std::string> order;
    ctx.restart(); // the poll above ran out of work
    asio::co_spawn(ctx, take_and_record(m, order, "after job"), asio::detached);
    let_job_finish.set_value();
    ctx.run(); // the parked waiter keeps `ctx` running until the job's guard release reaches it
    EXPECT_EQ(order, std::vector<std::string>{"after job"});
    pool.join();
}

TEST(RunBlocking, JobOwnedStateIsReleasedEvenIfTheRuntimeDropsTheResult) {
    // Both are declared outside the inner block so that they outlive `rt`, whose job still uses
    // the promise.
    AsyncMutex m;
    std::promise<void> done;
    {
        Runtime rt(1, 1);
        auto guard = m.try_lock();
        asio::co_spawn(
            rt.executor(),
            [&, g = std::move(*guard)]() mutable -> asio::awaitable<void> {
                auto job = [g = std::move(g), &done]() mutable {
                    done.set_value();
                };
                co_await run_blocking(rt, std::move(job));
            },
            asio::detached);
        done.get_future().wait();
    } // stop() joins the pool: the job has ended, and the guard with it
    EXPECT_FALSE(m.is_locked());
}

TEST(RunBlocking, MoveOnlyResultsAndJobsTravel) {
    Runtime rt(1, 1);
    auto fut = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<int> {
            // Ownership travels in and out by move: the job owns the 7 and returns a new pointer
            // to 7 * 6 = 42. A copy on the way would not compile.
            auto owned = std::make_unique<int>(7);
            auto job = [owned = std::move(owned)]() {
                return std::make_unique<int>(*owned * 6);
            };
            auto result = co_await run_blocking(rt, std::move(job));
            co_return *result;
        },
        asio::use_future);
    EXPECT_EQ(fut.get(), 42);
}

TEST(Runtime, MutexKeepsMutualExclusionAcrossThreadsAndSuspensions) {
    Runtime rt(4, 2);
    AsyncMutex m;
    constexpr int tasks = 200;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    int counter = 0; // guarded by m only
    std::atomic<int> finished{0};
    std::promise<void> all_done;

    auto task = [&]() -> asio::awaitable<void> {
        auto guard = co_await m.lock();
        if (inside.fetch_add(1) != 0)
            overlap = true;
        // Read here and written back after the suspension points below. If two tasks both read 10,
        // both would write 11 and the total would end one short of 200.
        const int seen = counter;
        // Suspend inside the critical section, and sometimes hop through the blocking pool.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (seen % 7 == 0) {
            auto job = [] {
            };
            co_await run_blocking(rt, std::move(job));
        }
        counter = seen + 1;
        // Goes down before unlock(). The other way round, the next holder could enter while this
        // still counts as inside and report a false overlap.
        inside.fetch_sub(1);
        guard.unlock();
        // fetch_add returns the old count, so only the last task sees 199 + 1 == 200. A second
        // set_value() would throw.
        if (finished.fetch_add(1) + 1 == tasks)
            all_done.set_value();
    };
    for (int i = 0; i < tasks; ++i)
        asio::co_spawn(rt.executor(), task, asio::detached);
    all_done.get_future().wait();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, tasks);
}
