#pragma once

#include "tolvane/common/async/pending.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>

namespace tolvane::connection_core::session::detail {

// "Something this task waits for may have changed", settable from any thread, for one waiting task.
// A signal that finds nobody waiting is kept for the next wait, so none is lost between a check and the
// wait that follows it. One wait for several sources replaces a race of one wait per source, whose
// losers would be cancelled (and unwound through an exception) on every wake-up.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
public:
    void signal() {
        async::detail::Pending<void(boost::system::error_code)> woken;
        {
            std::lock_guard lock(mutex_);
            if (!waiter_) {
                signalled_ = true;
                return;
            }
            woken = std::move(waiter_);
        }
        std::move(woken).post(boost::system::error_code{});
    }

    // Completes at the next signal (soon after, if one came since the last wait). Never throws.
    boost::asio::awaitable<void> wait() {
        auto initiate = [self = shared_from_this()](auto handler) {
            async::detail::Pending<void(boost::system::error_code)> pending(std::move(handler));
            {
                std::lock_guard lock(self->mutex_);
                if (!self->signalled_) {
                    self->waiter_ = std::move(pending);
                    return;
                }
                self->signalled_ = false;
            }
            std::move(pending).post(boost::system::error_code{});
        };
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             void(boost::system::error_code)>(initiate,
                                                                              boost::asio::use_awaitable);
    }

private:
    std::mutex mutex_;
    bool signalled_ = false;
    async::detail::Pending<void(boost::system::error_code)> waiter_;
};

} // namespace tolvane::connection_core::session::detail
