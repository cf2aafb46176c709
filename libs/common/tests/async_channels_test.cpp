/*
 * Exercises three primitives that pass something between coroutines: a OneShot settles once with a
 * value or by closing, a Watch publishes a current value with a version, and a Semaphore hands out
 * a limited number of permits. Waits are spawned on an io_context, and a poll() parks them where
 * the test needs them parked before a send, a set or a cancellation. A Sender and a Permit each
 * carry a duty, closing the slot or giving the permit back, and the tests move them around to
 * check that it is done once, by the last owner.
 */
#include "tolvane/common/async/oneshot.hpp"
#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/common/async/watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tolvane::async;
namespace asio = boost::asio;

TEST(OneShot, EveryWaiterGetsTheValueSentOnce) {
    asio::io_context ctx;
    OneShot<std::string> slot;
    std::vector<std::optional<std::string>> got;
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { got.push_back(co_await slot.wait()); }, asio::detached);
    ctx.poll();
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(slot.send("accept"));
    EXPECT_FALSE(slot.send("reject")); // only the first answer counts
    ctx.run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "accept");
    EXPECT_EQ(got[1], "accept");
    EXPECT_EQ(slot.try_get(), "accept");
}

TEST(OneShot, DroppedSenderClosesTheSlot) {
    asio::io_context ctx;
    OneShot<bool> decision;
    auto fut = asio::co_spawn(ctx, decision.wait(), asio::use_future);
    ctx.poll();
    { auto sender = decision.sender(); } // dropped unanswered: the waiter takes it as no answer
    ctx.run();
    // An empty optional means closed without an answer, which a bool slot has to keep apart from
    // an answer of false.
    EXPECT_EQ(fut.get(), std::nullopt);
    EXPECT_TRUE(decision.is_done());
    EXPECT_FALSE(decision.send(true));
}

// Handing the sender on (into a record, out of a function) must neither close the slot nor touch it twice.
TEST(OneShot, MovedSenderStillDelivers) {
    asio::io_context ctx;
    OneShot<bool> decision;
    std::optional<OneShot<bool>::Sender> kept;
    kept.emplace(decision.sender());
    auto moved = std::move(*kept);
    // Destroys the moved-from sender. If it still counted as the owner, it would close the slot
    // here and the next check would fail.
    kept.reset();
    EXPECT_FALSE(decision.is_done());
    // Comes from a temporary OneShot that is gone after this statement, so the sender has to live
    // without it. The assignment below gives up that slot and takes over the one of `decision`.
    OneShot<bool>::Sender reassigned = OneShot<bool>().sender();
    reassigned = std::move(moved);
    EXPECT_TRUE(reassigned.send(true));
    auto fut = asio::co_spawn(ctx, decision.wait(), asio::use_future);
    ctx.run();
    EXPECT_EQ(fut.get(), true);
}

TEST(OneShot, SenderDeliversAndWaitAfterSendCompletesAtOnce) {
    asio::io_context ctx;
    OneShot<int> slot;
    auto sender = slot.sender();
    EXPECT_TRUE(sender.send(5));
    EXPECT_FALSE(sender.send(6));
    // The wait starts after the value is in place, so it must find the stored 5 instead of parking
    // for a send that is already over.
    auto fut = asio::co_spawn(ctx, slot.wait(), asio::use_future);
    ctx.run();
    EXPECT_EQ(fut.get(), 5);
}

TEST(OneShot, MovedSenderStillDeliversAndTheEmptiedOneClosesNothing) {
    OneShot<int> slot;
    auto first = slot.sender();
    std::optional<OneShot<int>::Sender> moved;
    moved.emplace(std::move(first));
    { auto emptied = std::move(first); } // holds nothing: dropping it must not close the slot
    EXPECT_FALSE(slot.is_done());
    auto assigned = std::move(*moved);
    moved.reset(); // the emptied sender again
    EXPECT_FALSE(slot.is_done());
    EXPECT_TRUE(assigned.send(7));
    EXPECT_EQ(slot.try_get(), 7);
}

TEST(OneShot, CancelledWaitLeavesTheSlot) {
    asio::io_context ctx;
    OneShot<int> slot;
    asio::cancellation_signal stop;
    bool done = false;
    // For a coroutine with a result, the handler gets the exception first and the value second.
    // After a cancel the pointer is set, and that alone decides `done`.
    asio::co_spawn(ctx, slot.wait(),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&](std::exception_ptr e, std::optional<int>) { done = e != nullptr; }));
    ctx.poll();
    stop.emit(asio::cancellation_type::terminal);
    ctx.run(); // returns: nothing parked any more
    EXPECT_TRUE(done);
    // Still true: a cancelled waiter neither settles nor closes the slot.
    EXPECT_TRUE(slot.send(1));
}

TEST(Watch, WaiterSeesTheLatestValueAndMissesNoChange) {
    asio::io_context ctx;
    Watch<int> status(0);
    auto seen = status.get();
    status.set(1); // lands between the read and the wait
    status.set(2);
    // The version read earlier is older than the 2 reached by the two sets, so the wait is already
    // satisfied when the coroutine starts.
    auto fut = asio::co_spawn(ctx, status.changed(seen.version), asio::use_future);
    ctx.run();
    auto now = fut.get();
    EXPECT_EQ(now.value, 2); // intermediate values may be skipped
    EXPECT_EQ(now.version, 2u);
}

TEST(Watch, WaitsUntilTheNextChange) {
    asio::io_context ctx;
    Watch<std::string> phase("connecting");
    std::vector<std::string> seen;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto current = phase.get();
            while (current.value != "closed") {
                // Handing back the version of the last value seen is what closes the gap between
                // two waits: a set() in that gap makes the next wait complete at once.
                current = co_await phase.changed(current.version);
                seen.push_back(current.value);
            }
        },
        asio::detached);
    ctx.poll();
    EXPECT_TRUE(seen.empty());
    phase.set("connected");
    // Lets the coroutine take "connected" before the next set(). Without this poll the two changes
    // could merge and only "closed" would be recorded.
    ctx.poll();
    phase.set("closed");
    ctx.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"connected", "closed"}));
}

TEST(Semaphore, TryAcquireHandsOutAtMostThePermits) {
    Semaphore sem(2);
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available(), 0u);

    Permit moved = std::move(*a);
    a.reset(); // the moved-from permit returns nothing
    EXPECT_EQ(sem.available(), 0u);
    moved.release();
    EXPECT_EQ(sem.available(), 1u);
    moved.release(); // once only
    EXPECT_EQ(sem.available(), 1u);
    // Destroying a permit gives it back just as release() does, so the count goes from 1 to 2.
    b.reset();
    EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, PermitOutlivesTheSemaphoreObject) {
    auto sem = std::make_unique<Semaphore>(1);
    auto p = sem->try_acquire();
    sem.reset();
    p->release(); // must not touch freed memory (checked under the sanitizer build)
    EXPECT_FALSE(p->owns_permit());
}
