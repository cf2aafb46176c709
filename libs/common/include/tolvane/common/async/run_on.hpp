#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace tolvane::async {

namespace detail {

// The cancellation passed from the caller to the operation, shared by both sides so that neither frees it
// under the other. `ended` is only touched on the operation's executor.
struct Forwarding {
    boost::asio::cancellation_signal signal;
    bool ended = false;
};

template <class T>
boost::asio::awaitable<T> marking_the_end(std::shared_ptr<Forwarding> forwarding,
                                          boost::asio::awaitable<T> op) {
    struct MarkEnded {
        Forwarding& forwarding;
        ~MarkEnded() { forwarding.ended = true; }
    } mark{*forwarding};
    co_return co_await std::move(op);
}

} // namespace detail

// Awaits `operation` run on `executor` (a strand, say); the caller's cancellation is passed on.
//
// Not co_spawn(executor, operation, use_awaitable): in Boost 1.81 that one passes a cancellation on by
// posting a pointer to a signal which the operation's completion frees, so a cancellation arriving from
// outside `executor` just as the operation ends (the loser of a race, say) emits on freed memory. Here the
// signal is shared, and a cancellation is delivered on `executor` only while the operation still runs.
template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> operation) {
    namespace asio = boost::asio;
    auto forwarding = std::make_shared<detail::Forwarding>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    auto caller = state.slot();
    if (caller.is_connected())
        caller.assign([forwarding, executor](asio::cancellation_type type) {
            asio::dispatch(executor, [forwarding, type] {
                if (!forwarding->ended)
                    forwarding->signal.emit(type);
            });
        });
    co_return co_await asio::co_spawn(
        executor, detail::marking_the_end(forwarding, std::move(operation)),
        asio::bind_cancellation_slot(forwarding->signal.slot(), asio::use_awaitable));
}

} // namespace tolvane::async
