#pragma once

#include "tolvane/common/async/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolvane::async {

// A value and the number of changes it had when read.
template <class T> struct Versioned {
    T value;
    std::uint64_t version;
};

// The latest value of something that changes, with a version that rises by one per change. Copies are
// handles on the same value. Waiters pass the version they have seen, so a change that lands between a
// read and the next wait is never missed; intermediate values may be skipped (only the latest counts).
template <class T> class Watch {
    static_assert(std::is_copy_constructible_v<T>, "readers receive copies");

public:
    explicit Watch(T initial = T{})
        : state_(std::make_shared<State>(std::move(initial))) {}

    void set(T value) const {
        state_->wake_all([&] {
            state_->value = std::move(value);
            ++state_->version;
        });
    }

    Versioned<T> get() const {
        std::lock_guard lock(state_->mutex());
        return {state_->value, state_->version};
    }

    std::uint64_t version() const {
        std::lock_guard lock(state_->mutex());
        return state_->version;
    }

    // Completes with the current value once its version differs from `seen` (at once if it already does).
    // A cancelled wait throws operation_aborted.
    boost::asio::awaitable<Versioned<T>> changed(std::uint64_t seen) const { return wait_on(state_, seen); }

private:
    struct State : detail::WaitQueue {
        explicit State(T initial)
            : value(std::move(initial)) {}
        T value; // under mutex()
        std::uint64_t version = 0;
    };

    static boost::asio::awaitable<Versioned<T>> wait_on(std::shared_ptr<State> state, std::uint64_t seen) {
        // Named, not a temporary inside co_await (see async.hpp).
        std::function<bool()> ready = [&state, seen] {
            return state->version != seen;
        };
        co_await detail::wait_until(state, std::move(ready));
        std::lock_guard lock(state->mutex());
        co_return Versioned<T>{state->value, state->version};
    }

    std::shared_ptr<State> state_;
};

} // namespace tolvane::async
