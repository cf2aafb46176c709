#pragma once

#include "tolvane/common/async/mutex.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolvane::async {

// A value behind an asynchronous mutex: reachable only through a lock, released when the Locked handle
// goes.
template <class T> class Guarded {
public:
    class Locked {
    public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

    private:
        friend class Guarded;
        Locked(OwnedGuard guard, T* value)
            : guard_(std::move(guard))
            , value_(value) {}
        OwnedGuard guard_;
        T* value_;
    };

    boost::asio::awaitable<Locked> lock() { co_return Locked(co_await mutex_.lock(), &value_); }
    std::optional<Locked> try_lock() {
        if (auto g = mutex_.try_lock())
            return Locked(std::move(*g), &value_);
        return std::nullopt;
    }

private:
    AsyncMutex mutex_;
    T value_{};
};

// A value behind an asynchronous mutex reached only through a plain function run under its lock. The
// function cannot await, so the lock is never held across a save, a network exchange or another lock: no
// order between this lock and any other can be broken. Capture by reference only (the g++ 12 trap of
// async.hpp), and return copies, never pointers into the value.
template <class T> class ShortGuarded {
public:
    template <class F> boost::asio::awaitable<std::invoke_result_t<F&, T&>> with(F f) {
        auto value = co_await value_.lock();
        co_return f(*value);
    }

private:
    Guarded<T> value_;
};

} // namespace tolvane::async
