/*
 * Tests how AsyncMutex hands the lock on: in arrival order, straight from the holder to the next
 * waiter, and without losing it when a waiter is cancelled or its context is destroyed. The queue
 * tests take the lock with try_lock(), spawn take_and_record() coroutines behind it and poll the
 * context so that they are really parked. After unlock() the shared vector shows who got the lock
 * and in which order. The last tests look at the guard alone, without a context.
 */
#include "async_test_support.hpp"
#include "tolvane/common/async/mutex.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace tolvane::async;
using namespace tolvane::async::test;
namespace asio = boost::asio;

namespace {} // namespace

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
    // Starts a chain: "a" gets the lock, its guard frees it when the coroutine ends, which grants
    // it to "b", and so on until the queue is empty.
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
    // The waiter must not run on the stack of the code that unlocks, which may still be in the
    // middle of its own work.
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

    // Builds the queue a, cancelled, c behind the holder. The entry to be removed sits in the
    // middle, so both of its neighbours must keep their places.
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
    // A context of its own for the first waiter, held by pointer so that it can be destroyed early
    // while `live` goes on to serve the second one.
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
    // If the dropped grant had kept the lock, "next" would stay parked and this run() would not
    // return.
    live.run();
    EXPECT_EQ(order, std::vector<std::string>{"next"});
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardOutlivesTheMutexObject) {
    auto m = std::make_shared<AsyncMutex>();
    auto guard = m->try_lock();
    ASSERT_TRUE(guard);
    // From here on only the guard is left, so the state it unlocks must not live inside the
    // AsyncMutex object.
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
    // Assigning an empty guard over a holding one has to release the lock first. The earlier
    // g.reset() released nothing, because that guard had been emptied by the move.
    moved = OwnedGuard();
    EXPECT_FALSE(m.is_locked());
}
