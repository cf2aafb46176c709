#pragma once

#include "tolvane/common/async/pending.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tolvane::async::detail {

// Shared core of the notify-all primitives (cancellation token, one-shot, watch): a lock for the owner's
// state and the tasks waiting for that state to change. Always owned by a shared_ptr.
class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
public:
    using Signature = void(boost::system::error_code);

    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    virtual ~WaitQueue() = default;

    std::mutex& mutex() const noexcept { return mutex_; }

    // Parks `handler` unless `ready()` (called under the lock) already holds, in which case it completes at
    // once. A parked handler completes with success at the next `wake_all`, or with operation_aborted when
    // its own cancellation slot fires; either way it leaves the queue.
    void park(Pending<Signature> pending, boost::asio::cancellation_slot slot,
              const std::function<bool()>& ready);

    // Runs `update` under the lock, then completes every parked handler.
    template <class F> void wake_all(F&& update) {
        std::list<Waiter> woken;
        {
            std::lock_guard lock(mutex_);
            std::forward<F>(update)();
            woken.swap(waiters_);
        }
        for (auto& w : woken)
            std::move(w.pending).post(boost::system::error_code{});
    }

private:
    struct Waiter {
        std::uint64_t id;
        Pending<Signature> pending;
    };

    struct CancelParked;

    void cancel(std::uint64_t id);

    mutable std::mutex mutex_;
    std::list<Waiter> waiters_;
    std::uint64_t next_id_ = 0;
};

// Completes once `ready()` holds (checked under the queue's lock). Cancelling the awaiting task removes it
// from the queue and throws operation_aborted.
boost::asio::awaitable<void> wait_until(std::shared_ptr<WaitQueue> queue, std::function<bool()> ready);

} // namespace tolvane::async::detail
