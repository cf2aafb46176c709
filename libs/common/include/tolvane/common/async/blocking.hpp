#pragma once

#include "tolvane/common/async/pending.hpp"
#include "tolvane/common/async/runtime.hpp"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvane::async {

namespace detail {

template <class R> struct BlockingSignature { using type = void(std::exception_ptr, std::optional<R>); };
template <> struct BlockingSignature<void> { using type = void(std::exception_ptr); };

// What the job and the awaiting task share: whichever finishes first (the job, or a cancellation of the
// awaiting task) claims the handler and completes it; the other side then only cleans up.
template <class R> struct BlockingCall {
    using Signature = typename BlockingSignature<R>::type;
    std::atomic<bool> claimed{false};
    Pending<Signature> pending;

    template <class... Args> void complete(Args&&... args) {
        if (!claimed.exchange(true))
            std::move(pending).post(std::forward<Args>(args)...);
    }
};

template <class R> struct CancelBlocking {
    std::weak_ptr<BlockingCall<R>> call;

    void operator()(boost::asio::cancellation_type_t type) const {
        // Only terminal cancellation can be honoured: the job itself goes on to its end.
        if ((type & boost::asio::cancellation_type::terminal) == boost::asio::cancellation_type::none)
            return;
        auto c = call.lock();
        if (!c)
            return;
        auto aborted =
            std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
        if constexpr (std::is_void_v<R>)
            c->complete(aborted);
        else
            c->complete(aborted, std::optional<R>());
    }
};

template <class R, class F, class Handler>
void start_blocking(boost::asio::thread_pool::executor_type pool, F&& f, Handler handler) {
    auto call = std::make_shared<BlockingCall<R>>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    call->pending = Pending<typename BlockingCall<R>::Signature>(std::move(handler));
    if (slot.is_connected())
        slot.template emplace<CancelBlocking<R>>(CancelBlocking<R>{call});
    boost::asio::post(pool, [call, fn = std::optional<std::decay_t<F>>(std::forward<F>(f))]() mutable {
        std::exception_ptr failure;
        [[maybe_unused]] std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> result;
        try {
            if constexpr (std::is_void_v<R>)
                (*fn)();
            else
                result.emplace((*fn)());
        } catch (...) {
            failure = std::current_exception();
        }
        // Whatever the job owns (a moved-in guard above all) is released here, on the pool, whether or not
        // anybody still awaits the result.
        fn.reset();
        if constexpr (std::is_void_v<R>)
            call->complete(failure);
        else
            call->complete(failure, std::move(result));
    });
}

} // namespace detail

template <class F> using blocking_result_t = std::invoke_result_t<std::decay_t<F>&>;

// Runs `f` on the blocking pool and resumes the awaiting task on its own executor with f's result; an
// exception from f (tolvane::Error or any other) is rethrown to the awaiter. The job always runs to its end
// and releases what `f` owns there (a moved-in OwnedGuard included), even if the awaiting task is
// cancelled or destroyed meanwhile; a cancelled awaiter gets operation_aborted at once and the result is
// dropped.
//
// A job capturing anything with a destructor (a guard, a string, a shared_ptr) is named before the
// co_await (see async.hpp): `auto job = [g = std::move(guard)] { ... };` then
// `co_await run_blocking(pool, std::move(job));`.
template <class F>
boost::asio::awaitable<blocking_result_t<F>> run_blocking(boost::asio::thread_pool::executor_type pool, F f) {
    using R = blocking_result_t<F>;
    using Signature = typename detail::BlockingSignature<R>::type;
    auto initiate = [pool](auto handler, F fn) {
        detail::start_blocking<R>(pool, std::move(fn), std::move(handler));
    };
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
            initiate, boost::asio::use_awaitable, std::move(f));
    } else {
        auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
            initiate, boost::asio::use_awaitable, std::move(f));
        co_return std::move(*result);
    }
}

template <class F>
boost::asio::awaitable<blocking_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F f) {
    return run_blocking(pool.get_executor(), std::move(f));
}

template <class F> boost::asio::awaitable<blocking_result_t<F>> run_blocking(Runtime& runtime, F f) {
    return run_blocking(runtime.blocking_executor(), std::move(f));
}

} // namespace tolvane::async
