#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tolvane::async {

namespace detail {
class TokenState;
}

// A node of a cancellation tree. Copies are handles on the same node. Cancelling a node cancels every
// descendant, never an ancestor; a child made from a cancelled node starts cancelled. A node keeps its
// children only weakly, so short-lived children cost nothing once dropped.
class CancellationToken {
public:
    CancellationToken(); // a fresh, uncancelled root

    CancellationToken child() const;

    // Idempotent. Wakes every task awaiting `cancelled()` here or below.
    void cancel() const;

    bool is_cancelled() const noexcept;

    // Completes once the token is cancelled (at once if it already is). Cancelling the awaiting task
    // instead removes it and throws operation_aborted, so the wait can lose a race cleanly.
    boost::asio::awaitable<void> cancelled() const;

    friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
        return a.state_ == b.state_;
    }

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> state) noexcept
        : state_(std::move(state)) {}

    std::shared_ptr<detail::TokenState> state_;
};

} // namespace tolvane::async
