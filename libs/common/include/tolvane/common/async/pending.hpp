#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <type_traits>
#include <utility>

namespace tolvane::async::detail {

// A completion handler parked until some other party completes it. While parked it keeps its executor's
// context from running out of work, so `io_context::run` does not return under a waiting task.
template <class Signature> class Pending;

template <class... Args> class Pending<void(Args...)> {
public:
    Pending() = default;

    template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Pending>>>
    explicit Pending(Handler&& handler)
        : executor_(
              boost::asio::prefer(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
                                  boost::asio::execution::outstanding_work.tracked))
        , handler_(std::forward<Handler>(handler)) {}

    Pending(Pending&&) noexcept = default;

    // Boost 1.81's any_completion_handler move assignment re-wraps the source instead of moving it (and
    // recurses without end); swapping avoids it.
    Pending& operator=(Pending&& other) noexcept {
        Pending taken(std::move(other));
        executor_.swap(taken.executor_);
        handler_.swap(taken.handler_);
        return *this;
    }

    explicit operator bool() const noexcept { return handler_ != nullptr; }

    // Completions are always posted to the handler's own executor, never run inline: whoever completes a
    // waiter (an unlock, a cancel, a send) may hold locks or run on a thread the waiter must not use.
    void post(Args... args) && {
        auto executor = std::move(executor_);
        executor_ = {};
        boost::asio::post(
            executor, [handler = std::move(handler_), work = executor,
                       ... values = std::move(args)]() mutable { std::move(handler)(std::move(values)...); });
    }

private:
    boost::asio::any_io_executor executor_; // tracks work
    boost::asio::any_completion_handler<void(Args...)> handler_;
};

} // namespace tolvane::async::detail
