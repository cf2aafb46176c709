#pragma once

#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Races of an operation against a deadline or a cancellation token. Whichever finishes first decides; the
// other is cancelled (terminal cancellation through Asio's per-operation cancellation) and awaited before
// the race returns, so nothing of it runs on afterwards. An operation that ignores cancellation therefore
// delays the result until it ends by itself. An exception from the operation, when it finishes first,
// propagates unchanged.
//
// Not built on the `||` of awaitable_operators: in Boost 1.81 that one waits for the first *success*, so an
// operation failing early would be reported as a time-out, and only once the whole time-out had passed.

namespace tolvane::async {

using Clock = std::chrono::steady_clock;

inline boost::asio::awaitable<void> sleep_for(Clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

template <class T> boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> operation) {
    co_return std::optional<T>(co_await std::move(operation));
}

// Runs `operation` against `rival`; the first to finish wins. Yields the operation's result, or
// std::nullopt when the rival finished first; an exception of the winner is rethrown (the rival fails
// only when the race itself is cancelled from outside).
template <class T>
boost::asio::awaitable<std::optional<T>> first_of(boost::asio::awaitable<T> operation,
                                                  boost::asio::awaitable<void> rival) {
    namespace ex = boost::asio::experimental;
    auto executor = co_await boost::asio::this_coro::executor;
    auto group =
        ex::make_parallel_group(co_spawn(executor, as_optional(std::move(operation)), boost::asio::deferred),
                                co_spawn(executor, std::move(rival), boost::asio::deferred));
    auto [order, operation_failure, result, rival_failure] =
        co_await std::move(group).async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
    if (order[0] == 0) {
        if (operation_failure)
            std::rethrow_exception(operation_failure);
        co_return std::move(result);
    }
    if (rival_failure)
        std::rethrow_exception(rival_failure);
    co_return std::nullopt;
}

// The same for an operation without a result: true when it finished first.
inline boost::asio::awaitable<bool> first_of(boost::asio::awaitable<void> operation,
                                             boost::asio::awaitable<void> rival) {
    namespace ex = boost::asio::experimental;
    auto executor = co_await boost::asio::this_coro::executor;
    auto group = ex::make_parallel_group(co_spawn(executor, std::move(operation), boost::asio::deferred),
                                         co_spawn(executor, std::move(rival), boost::asio::deferred));
    auto [order, operation_failure, rival_failure] =
        co_await std::move(group).async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
    if (order[0] == 0) {
        if (operation_failure)
            std::rethrow_exception(operation_failure);
        co_return true;
    }
    if (rival_failure)
        std::rethrow_exception(rival_failure);
    co_return false;
}

} // namespace detail

// The operation's result, or std::nullopt when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> operation,
                                                      Clock::duration limit) {
    return detail::first_of(std::move(operation), sleep_for(limit));
}

// True when the operation finished, false when `limit` passed first.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> operation,
                                                 Clock::duration limit) {
    return detail::first_of(std::move(operation), sleep_for(limit));
}

// The operation's result; throws `on_timeout` when `limit` passed first.
template <class T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> operation, Clock::duration limit,
                                       Error on_timeout) {
    if constexpr (std::is_void_v<T>) {
        if (!co_await with_timeout(std::move(operation), limit))
            throw on_timeout;
    } else {
        auto result = co_await with_timeout(std::move(operation), limit);
        if (!result)
            throw on_timeout;
        co_return std::move(*result);
    }
}

// The operation's result, or std::nullopt when `token` is cancelled first (or already is: then the
// operation never starts).
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(CancellationToken token,
                                                         boost::asio::awaitable<T> operation) {
    if (token.is_cancelled())
        co_return std::nullopt;
    co_return co_await detail::first_of(std::move(operation), token.cancelled());
}

// True when the operation finished, false when `token` was cancelled first.
inline boost::asio::awaitable<bool> until_cancelled(CancellationToken token,
                                                    boost::asio::awaitable<void> operation) {
    if (token.is_cancelled())
        co_return false;
    co_return co_await detail::first_of(std::move(operation), token.cancelled());
}

// The operation's result; throws `on_cancel` when `token` is cancelled first.
template <class T>
boost::asio::awaitable<T> until_cancelled(CancellationToken token, boost::asio::awaitable<T> operation,
                                          Error on_cancel) {
    if constexpr (std::is_void_v<T>) {
        if (!co_await until_cancelled(std::move(token), std::move(operation)))
            throw on_cancel;
    } else {
        auto result = co_await until_cancelled(std::move(token), std::move(operation));
        if (!result)
            throw on_cancel;
        co_return std::move(*result);
    }
}

} // namespace tolvane::async
