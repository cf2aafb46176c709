#pragma once

#include "tolvane/common/async/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolvane::async {

// A slot that receives at most one value. Copies are handles on the same slot. Every waiter gets a copy of
// the value, or std::nullopt once the slot is closed without one (the sending side gave up), so a waiter
// never hangs on a sender that went away. Use OneShot<T>::Sender to close the slot automatically when
// the sending side is dropped unanswered.
template <class T> class OneShot {
    static_assert(std::is_copy_constructible_v<T>, "every waiter receives a copy");

public:
    class Sender;

    OneShot()
        : state_(std::make_shared<State>()) {}

    // False (and the value dropped) if a value was already sent or the slot is closed.
    bool send(T value) const {
        bool sent = false;
        state_->wake_all([&] {
            if (state_->value || state_->closed)
                return;
            state_->value.emplace(std::move(value));
            sent = true;
        });
        return sent;
    }

    // No value will come; waiters receive std::nullopt. Does nothing once a value was sent.
    void close() const {
        state_->wake_all([&] { state_->closed = true; });
    }

    // Whether a value was sent or the slot closed.
    bool is_done() const {
        std::lock_guard lock(state_->mutex());
        return state_->value || state_->closed;
    }

    std::optional<T> try_get() const {
        std::lock_guard lock(state_->mutex());
        return state_->value;
    }

    // The value once sent, std::nullopt once closed. A cancelled wait throws operation_aborted.
    boost::asio::awaitable<std::optional<T>> wait() const { return wait_on(state_); }

    Sender sender() const { return Sender(*this); }

private:
    struct State : detail::WaitQueue {
        std::optional<T> value; // under mutex()
        bool closed = false;
    };

    static boost::asio::awaitable<std::optional<T>> wait_on(std::shared_ptr<State> state) {
        // Named, not a temporary inside co_await (see async.hpp).
        std::function<bool()> ready = [&state] {
            return state->value || state->closed;
        };
        co_await detail::wait_until(state, std::move(ready));
        std::lock_guard lock(state->mutex());
        co_return state->value;
    }

    std::shared_ptr<State> state_;
};

// The sending side of a OneShot as a movable owner: destroying it without sending closes the slot.
template <class T> class OneShot<T>::Sender {
public:
    explicit Sender(OneShot<T> slot)
        : slot_(std::move(slot)) {}
    // A moved optional stays engaged, so the source is emptied by hand: otherwise its destructor would
    // close the slot it handed on.
    Sender(Sender&& other) noexcept
        : slot_(std::exchange(other.slot_, std::nullopt)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            abandon();
            slot_ = std::exchange(other.slot_, std::nullopt);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { abandon(); }

    bool send(T value) {
        if (!slot_)
            return false;
        bool sent = slot_->send(std::move(value));
        slot_.reset();
        return sent;
    }

private:
    void abandon() noexcept {
        if (slot_)
            slot_->close();
        slot_.reset();
    }

    std::optional<OneShot<T>> slot_;
};

} // namespace tolvane::async
