/*
 * Suspends a coroutine until a condition holds or its wait is cancelled. wait_until() passes the
 * coroutine's handler to park(), which completes it at once or queues it under an id that cancel()
 * can look up later.
 */
#include "tolvane/common/async/wait_queue.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>

namespace tolvane::async::detail {

// Lives in the waiter's cancellation slot; holds the queue weakly so a stale slot keeps nothing alive.
struct WaitQueue::CancelParked {
    std::weak_ptr<WaitQueue> queue;
    std::uint64_t id;

    void operator()(boost::asio::cancellation_type_t type) const {
        if (type == boost::asio::cancellation_type::none)
            return;
        if (auto q = queue.lock())
            q->cancel(id);
    }
};

void WaitQueue::park(Pending<Signature> pending, boost::asio::cancellation_slot slot,
                     const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    // Tested under the mutex that guards the list: a change made under that mutex cannot fall
    // between the test and the queueing and leave the waiter asleep.
    if (ready()) {
        lock.unlock();
        std::move(pending).post(boost::system::error_code{});
        return;
    }
    const auto id = ++next_id_;
    waiters_.push_back({id, std::move(pending)});
    // Installed under the lock, so a wake cannot complete the waiter (and let it reuse the slot) first.
    if (slot.is_connected())
        slot.template emplace<CancelParked>(CancelParked{weak_from_this(), id});
}

void WaitQueue::cancel(std::uint64_t id) {
    Pending<Signature> pending;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
                pending = std::move(it->pending);
                waiters_.erase(it);
                break;
            }
        }
    }
    // Empty when the id is no longer queued, in which case a late cancellation does nothing.
    // Posting waits until the mutex is released.
    if (pending)
        std::move(pending).post(boost::asio::error::operation_aborted);
}

boost::asio::awaitable<void> wait_until(std::shared_ptr<WaitQueue> queue, std::function<bool()> ready) {
    // Capturing by reference works because the suspended coroutine's frame keeps `queue` and
    // `ready` alive.
    auto park = [&](auto handler) {
        // The slot has to be read before the next statement moves the handler away.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        queue->park(Pending<WaitQueue::Signature>(std::move(handler)), slot, ready);
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), WaitQueue::Signature>(
        park, boost::asio::use_awaitable);
}

} // namespace tolvane::async::detail
