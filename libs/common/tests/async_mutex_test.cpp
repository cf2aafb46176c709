#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/error.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <vector>

using namespace tolvane;
using namespace tolvane::async;
namespace asio = boost::asio;

namespace {

bool is_aborted(std::exception_ptr e) {
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

// Takes the lock, records `name`, releases.
asio::awaitable<void> take_and_record(AsyncMutex& m, std::vector<std::string>& order, std::string name) {
    auto guard = co_await m.lock();
    order.push_back(std::move(name));
}

} // namespace

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    asio::io_context ctx;
    AsyncMutex m;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    std::vector<std::string> order;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        asio::co_spawn(ctx, take_and_record(m, order, name), asio::detached);
        ctx.poll(); // each one parked before the next arrives
    }
    EXPECT_TRUE(order.empty());
    holder->unlock();
    ctx.run();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TryLockFailsWhileHeldOrQueuedAndSucceedsAfter) {
    asio::io_context ctx;
    AsyncMutex m;
    auto first = m.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(m.try_lock());

    std::vector<std::string> order;
    asio::co_spawn(ctx, take_and_record(m, order, "waiter"), asio::detached);
    ctx.poll();
    first->unlock();
    // The lock went straight to the waiter; a try_lock cannot overtake it in between.
    EXPECT_FALSE(m.try_lock());
    ctx.run();
    EXPECT_EQ(order, std::vector<std::string>{"waiter"});
    auto again = m.try_lock();
    EXPECT_TRUE(again);
}

TEST(AsyncMutex, GrantIsPostedNotRunInsideUnlock) {
    asio::io_context ctx;
    AsyncMutex m;
    auto holder = m.try_lock();
    std::vector<std::string> order;
    asio::co_spawn(ctx, take_and_record(m, order, "waiter"), asio::detached);
    ctx.poll();
    holder->unlock();
    EXPECT_TRUE(order.empty());
    ctx.run();
    EXPECT_EQ(order.size(), 1u);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTheLock) {
    asio::io_context ctx;
    AsyncMutex m;
    auto holder = m.try_lock();
    std::vector<std::string> order;
    asio::cancellation_signal cancel;
    std::exception_ptr cancelled_result;
    bool cancelled_done = false;

    asio::co_spawn(ctx, take_and_record(m, order, "a"), asio::detached);
    ctx.poll();
    asio::co_spawn(ctx, take_and_record(m, order, "cancelled"),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       cancelled_result = e;
                       cancelled_done = true;
                   }));
    ctx.poll();
    asio::co_spawn(ctx, take_and_record(m, order, "c"), asio::detached);
    ctx.poll();

    cancel.emit(asio::cancellation_type::terminal);
    ctx.poll();
    ASSERT_TRUE(cancelled_done); // finished while the lock was still held elsewhere
    EXPECT_TRUE(is_aborted(cancelled_result));
    EXPECT_TRUE(m.is_locked());

    holder->unlock();
    ctx.run();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GrantToAnAbandonedTaskIsReleasedAgain) {
    asio::io_context live;
    auto doomed = std::make_unique<asio::io_context>();
    AsyncMutex m;
    auto holder = m.try_lock();
    std::vector<std::string> order;

    asio::co_spawn(*doomed, take_and_record(m, order, "abandoned"), asio::detached);
    doomed->poll();
    asio::co_spawn(live, take_and_record(m, order, "next"), asio::detached);
    live.poll();

    holder->unlock(); // the grant is posted to `doomed`, which never runs again
    doomed.reset();   // dropping the unrun grant must release the lock
    live.run();
    EXPECT_EQ(order, std::vector<std::string>{"next"});
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardOutlivesTheMutexObject) {
    auto m = std::make_shared<AsyncMutex>();
    auto guard = m->try_lock();
    ASSERT_TRUE(guard);
    m.reset();
    guard->unlock(); // must not touch freed memory (checked under the sanitizer build)
    EXPECT_FALSE(guard->owns_lock());
}

TEST(AsyncMutex, MovedGuardReleasesOnce) {
    AsyncMutex m;
    auto g = m.try_lock();
    OwnedGuard moved = std::move(*g);
    EXPECT_FALSE(g->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    g.reset();
    EXPECT_TRUE(m.is_locked());
    moved = OwnedGuard();
    EXPECT_FALSE(m.is_locked());
}

TEST(RunBlocking, ReturnsTheResultOnTheCallersExecutor) {
    asio::io_context ctx;
    asio::thread_pool pool(2);
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<bool> {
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
    ctx.poll();
    job_started.wait();
    cancel.emit(asio::cancellation_type::terminal);
    ctx.poll();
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
