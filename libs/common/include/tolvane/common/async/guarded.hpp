#pragma once

#include "tolvane/common/async/mutex.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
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

} // namespace tolvane::async
