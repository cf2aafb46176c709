#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/pending.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <list>
#include <mutex>

namespace tolvane::async {

namespace detail {

class MutexState : public std::enable_shared_from_this<MutexState> {
public:
    using Signature = void(boost::system::error_code, OwnedGuard);

    bool try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_)
            return false; // a queue is only ever non-empty while locked
        locked_ = true;
        return true;
    }

    bool is_locked() const {
        std::lock_guard lock(mutex_);
        return locked_;
    }

    OwnedGuard adopt() { return OwnedGuard(shared_from_this()); }

    void enqueue(Pending<Signature> pending, boost::asio::cancellation_slot slot) {
        std::unique_lock lock(mutex_);
        if (!locked_) { // released between the fast path and here
            locked_ = true;
            lock.unlock();
            std::move(pending).post(boost::system::error_code{}, adopt());
            return;
        }
        const auto id = ++next_id_;
        waiters_.push_back({id, std::move(pending)});
        // Installed under the lock, so a grant cannot complete the waiter (and let it reuse the slot) first.
        if (slot.is_connected())
            slot.template emplace<CancelWaiter>(CancelWaiter{weak_from_this(), id});
    }

    // Hands the lock straight to the first waiter, or frees it. The new holder's guard travels inside the
    // posted completion: if that completion is destroyed unrun (its task abandoned), the guard releases
    // again.
    void unlock() {
        Pending<Signature> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front().pending);
            waiters_.pop_front();
        }
        std::move(next).post(boost::system::error_code{}, adopt());
    }

private:
    struct Waiter {
        std::uint64_t id;
        Pending<Signature> pending;
    };

    // Lives in the waiter's cancellation slot; holds the state weakly so a stale slot keeps nothing alive.
    struct CancelWaiter {
        std::weak_ptr<MutexState> state;
        std::uint64_t id;

        void operator()(boost::asio::cancellation_type_t type) const {
            if (type == boost::asio::cancellation_type::none)
                return;
            if (auto s = state.lock())
                s->cancel(id);
        }
    };

    void cancel(std::uint64_t id) {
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
        if (pending)
            std::move(pending).post(boost::asio::error::operation_aborted, OwnedGuard());
    }

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::list<Waiter> waiters_;
    std::uint64_t next_id_ = 0;
};

namespace {

boost::asio::awaitable<OwnedGuard> lock_state(std::shared_ptr<MutexState> state) {
    if (state->try_lock())
        co_return state->adopt();
    auto enqueue = [&](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        state->enqueue(Pending<MutexState::Signature>(std::move(handler)), slot);
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   MutexState::Signature>(enqueue,
                                                                          boost::asio::use_awaitable);
}

} // namespace

} // namespace detail

OwnedGuard& OwnedGuard::operator=(OwnedGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

OwnedGuard::~OwnedGuard() {
    unlock();
}

void OwnedGuard::unlock() noexcept {
    if (auto state = std::move(state_))
        state->unlock();
}

AsyncMutex::AsyncMutex()
    : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<OwnedGuard> AsyncMutex::lock() {
    return detail::lock_state(state_);
}

std::optional<OwnedGuard> AsyncMutex::try_lock() {
    if (!state_->try_lock())
        return std::nullopt;
    return state_->adopt();
}

bool AsyncMutex::is_locked() const {
    return state_->is_locked();
}

} // namespace tolvane::async
