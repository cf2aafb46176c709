#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvane::connection_core::session {

namespace detail {

// Tasks waiting for a condition guarded by an outside mutex. A waiter completes (posted to its own
// executor) at the next `wake_all`, or with operation_aborted when its task is cancelled.
class Waiters : public std::enable_shared_from_this<Waiters> {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // Call with `lock` held; parks the handler and releases the lock.
    template <class H> void park(std::unique_lock<std::mutex>& lock, H&& handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto id = next_id_++;
        list_.push_back({id, Handler(std::forward<H>(handler))});
        if (slot.is_connected()) {
            slot.assign(
                [weak = weak_from_this(), mutex = &mutex_of(lock), id](boost::asio::cancellation_type_t) {
                    if (auto self = weak.lock())
                        self->abort(*mutex, id);
                });
        }
        lock.unlock();
    }

    // Call with the outside mutex held; the completions are posted after it is released by the caller.
    std::list<Handler> take_all() {
        std::list<Handler> out;
        for (auto& w : list_)
            out.push_back(std::move(w.handler));
        list_.clear();
        return out;
    }

    static void complete(std::list<Handler> handlers) {
        for (auto& h : handlers)
            post(std::move(h), boost::system::error_code{});
    }

private:
    struct Waiter {
        std::uint64_t id;
        Handler handler;
    };
    static std::mutex& mutex_of(std::unique_lock<std::mutex>& lock) { return *lock.mutex(); }
    static void post(Handler h, boost::system::error_code ec) {
        auto ex = boost::asio::prefer(boost::asio::get_associated_executor(h),
                                      boost::asio::execution::blocking.never);
        ex.execute([h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }
    void abort(std::mutex& mutex, std::uint64_t id) {
        std::unique_lock lock(mutex);
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            if (it->id == id) {
                auto h = std::move(it->handler);
                list_.erase(it);
                lock.unlock();
                post(std::move(h), boost::asio::error::operation_aborted);
                return;
            }
        }
    }

    std::list<Waiter> list_;
    std::uint64_t next_id_ = 0;
};

} // namespace detail

// A bounded queue between tasks on any executors. Waiting never consumes: `wait_readable` and
// `wait_writable` only report that `try_pop` or `try_push` may now succeed, so a wait that loses a race
// loses no item. Closing refuses further pushes; what is buffered can still be taken.
template <class T> class BoundedQueue {
public:
    enum class Push { pushed, full, closed };

    explicit BoundedQueue(std::size_t capacity)
        : capacity_(capacity)
        , readers_(std::make_shared<detail::Waiters>())
        , writers_(std::make_shared<detail::Waiters>()) {}

    Push try_push(T& value) {
        std::unique_lock lock(mutex_);
        if (closed_)
            return Push::closed;
        if (items_.size() >= capacity_)
            return Push::full;
        items_.push_back(std::move(value));
        auto woken = readers_->take_all();
        lock.unlock();
        detail::Waiters::complete(std::move(woken));
        if (on_readable_)
            on_readable_();
        return Push::pushed;
    }

    std::optional<T> try_pop() {
        std::unique_lock lock(mutex_);
        if (items_.empty())
            return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        bool room = items_.size() <= writable_at_;
        auto woken = writers_->take_all();
        lock.unlock();
        detail::Waiters::complete(std::move(woken));
        if (room && on_writable_)
            on_writable_();
        return value;
    }

    // Lets `update` change the newest buffered item in place, under the queue's lock, so a reader never
    // sees it half changed; returns what `update` returned, or a default value when nothing is buffered
    // or the queue is closed. A reader that takes the item first leaves nothing to update.
    template <class F> auto update_newest(F&& update) -> decltype(update(std::declval<T&>())) {
        std::lock_guard lock(mutex_);
        if (closed_ || items_.empty())
            return {};
        return update(items_.back());
    }

    // Waits for room; false when the queue is closed (the value is dropped).
    boost::asio::awaitable<bool> push(T value) {
        for (;;) {
            switch (try_push(value)) {
            case Push::pushed:
                co_return true;
            case Push::closed:
                co_return false;
            case Push::full:
                co_await wait_writable();
                break;
            }
        }
    }

    // Waits for an item; nullopt once the queue is closed and empty.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            // Closed before the pop came up empty means nothing more can arrive.
            bool closed = is_closed();
            if (auto v = try_pop())
                co_return v;
            if (closed)
                co_return std::nullopt;
            co_await wait_readable();
        }
    }

    // Completes when an item is buffered or the queue is closed.
    boost::asio::awaitable<void> wait_readable() {
        return wait(readers_, [this] { return !items_.empty() || closed_; });
    }
    // Completes when there is room or the queue is closed.
    boost::asio::awaitable<void> wait_writable() {
        return wait(writers_, [this] { return items_.size() < capacity_ || closed_; });
    }

    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        auto r = readers_->take_all();
        auto w = writers_->take_all();
        lock.unlock();
        detail::Waiters::complete(std::move(r));
        detail::Waiters::complete(std::move(w));
        if (on_readable_)
            on_readable_();
        if (on_writable_)
            on_writable_();
    }

    // For a task that waits on this queue and on other things through one wake-up of its own: called,
    // outside the lock, after each push and at the close. Set before the queue is shared.
    void set_readable_listener(std::function<void()> listener) { on_readable_ = std::move(listener); }
    // Called after a pop leaves at most `at_most` items, and at the close. Waking a writer only once
    // the queue has drained to that mark lets it refill several places per wake-up instead of one.
    void set_writable_listener(std::function<void()> listener, std::size_t at_most) {
        on_writable_ = std::move(listener);
        writable_at_ = at_most;
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    boost::asio::awaitable<void> wait(std::shared_ptr<detail::Waiters> waiters, std::function<bool()> ready) {
        auto initiate = [this, waiters, ready](auto handler) {
            std::unique_lock lock(mutex_);
            if (ready()) {
                lock.unlock();
                auto ex = boost::asio::get_associated_executor(handler);
                boost::asio::post(
                    ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
                return;
            }
            waiters->park(lock, std::move(handler));
        };
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             void(boost::system::error_code)>(initiate,
                                                                              boost::asio::use_awaitable);
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
    std::shared_ptr<detail::Waiters> readers_;
    std::shared_ptr<detail::Waiters> writers_;
    std::function<void()> on_readable_;
    std::function<void()> on_writable_;
    std::size_t writable_at_ = 0;
};

} // namespace tolvane::connection_core::session
