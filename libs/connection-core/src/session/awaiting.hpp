#pragma once

#include "tolvane/common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace tolvane::connection_core::session::detail {

// The result or the exception of an operation, as a value. Asio's `||` waits for the first operation
// that *succeeds*, so an operation that fails must not throw inside a race or it would lose to a timer.
template <class T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    T get() {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};
template <> struct Outcome<void> {
    std::exception_ptr error;
    void get() {
        if (error)
            std::rethrow_exception(error);
    }
};

template <class T> boost::asio::awaitable<Outcome<T>> capture(boost::asio::awaitable<T> op) {
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(op);
        else
            out.value.emplace(co_await std::move(op));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

// Runs `op`, giving up after `bound` with Error(message). The operation is cancelled when the bound wins.
template <class T>
boost::asio::awaitable<T> bounded(boost::asio::awaitable<T> op, std::chrono::milliseconds bound,
                                  const char* message) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
    auto result = co_await (capture(std::move(op)) || timer.async_wait(boost::asio::use_awaitable));
    if (result.index() == 1)
        throw Error(message);
    co_return std::get<0>(result).get();
}

// Runs `op` for at most `bound`; true when it finished in time (its errors propagate).
template <class T>
boost::asio::awaitable<bool> within(boost::asio::awaitable<T> op, std::chrono::milliseconds bound) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
    auto result = co_await (capture(std::move(op)) || timer.async_wait(boost::asio::use_awaitable));
    if (result.index() == 1)
        co_return false;
    std::get<0>(result).get();
    co_return true;
}

} // namespace tolvane::connection_core::session::detail
