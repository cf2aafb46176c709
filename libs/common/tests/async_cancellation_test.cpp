/*
 * Pins down how a cancel travels through a tree of tokens: from a parent down to its children,
 * among copies, and out to coroutines parked in cancelled(). The first tests need no event loop,
 * because cancel() takes effect before it returns. Those with awaiters drive an io_context by
 * poll() and run(), which tells a wake-up that is queued from one that has already run.
 */
#include "tolvane/common/async/cancellation.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace tolvane::async;
namespace asio = boost::asio;

TEST(CancellationToken, ChildIsCancelledWithItsParentButNotTheOtherWay) {
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();

    grandchild.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());

    root.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(root.child().is_cancelled()); // born after the cancel
}

TEST(CancellationToken, CopiesShareOneNode) {
    CancellationToken a;
    CancellationToken b = a;
    b.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == CancellationToken());
}

TEST(CancellationToken, DroppedChildrenAreNotKeptAlive) {
    CancellationToken root;
    for (int i = 0; i < 10000; ++i)
        root.child(); // pruned as the list grows; leaks would show under the sanitizer build
    // One live child after thousands of dead ones: dropping the dead entries must not lose it.
    auto kept = root.child();
    root.cancel();
    EXPECT_TRUE(kept.is_cancelled());
}

TEST(CancellationToken, DeepTreeCancelsWithoutRecursion) {
    CancellationToken root;
    // The vector holds a copy of every token, so each link of the chain stays alive. At 100000
    // levels, a cancel that called itself once per level could use up the stack.
    std::vector<CancellationToken> chain{root};
    for (int i = 0; i < 100000; ++i)
        chain.push_back(chain.back().child());
    root.cancel();
    EXPECT_TRUE(chain.back().is_cancelled());
}

TEST(CancellationToken, AwaitersWakeWhenAnAncestorIsCancelled) {
    asio::io_context ctx;
    CancellationToken root;
    auto child = root.child();
    int woken = 0;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                co_await child.cancelled();
                ++woken;
            },
            asio::detached);
    // Brings all three coroutines to their wait. Without it they would start after the cancel, and
    // waking a parked awaiter would go untested.
    ctx.poll();
    EXPECT_EQ(woken, 0);
    root.cancel();
    EXPECT_EQ(woken, 0); // posted, not run inside cancel()
    ctx.run();
    EXPECT_EQ(woken, 3);
}

TEST(CancellationToken, AwaitingACancelledTokenCompletesAtOnce) {
    asio::io_context ctx;
    CancellationToken token;
    token.cancel();
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await token.cancelled();
            done = true;
        },
        asio::detached);
    // A wait that parked in spite of the earlier cancel would keep this run() from returning.
    ctx.run();
    EXPECT_TRUE(done);
}

TEST(CancellationToken, AbandonedWaitLeavesTheToken) {
    asio::io_context ctx;
    CancellationToken token;
    asio::cancellation_signal stop;
    std::exception_ptr result;
    bool done = false;
    asio::co_spawn(ctx, token.cancelled(),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                       result = e;
                       done = true;
                   }));
    ctx.poll();
    // Ends this one wait through Asio's own cancellation slot, a separate path from
    // token.cancel(), so the token must stay uncancelled.
    stop.emit(asio::cancellation_type::terminal);
    ctx.run(); // returns: the wait no longer holds work on the context
    EXPECT_TRUE(done);
    EXPECT_TRUE(result);
    EXPECT_FALSE(token.is_cancelled());
    token.cancel(); // nothing parked any more
}
