/*
 * Forms a tree of cancellation flags: cancelling a token also cancels the tokens derived from it
 * through child(), but not the one it came from. A node's mutex orders child() against cancel(),
 * so a new child either sees the flag already set or is in the list that cancel() walks.
 */
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/wait_queue.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace tolvane::async {

namespace detail {

class TokenState : public WaitQueue {
public:
    std::atomic<bool> cancelled{false};
    std::vector<std::weak_ptr<TokenState>> children; // under mutex()
};

} // namespace detail

CancellationToken::CancellationToken()
    : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::child() const {
    auto node = std::make_shared<detail::TokenState>();
    std::lock_guard lock(state_->mutex());
    if (state_->cancelled.load()) {
        node->cancelled.store(true);
    } else {
        auto& children = state_->children;
        // Dead children are dropped only when the vector is full, so a long-lived parent does not
        // scan on each call. With capacity 4 and 3 expired entries, one stays and the new child
        // fits without reallocation.
        if (children.size() == children.capacity())
            std::erase_if(children, [](const auto& c) { return c.expired(); });
        children.push_back(node);
    }
    return CancellationToken(std::move(node));
}

void CancellationToken::cancel() const {
    // Iterative, so a deep tree cannot exhaust the stack; one node's lock at a time.
    std::vector<std::shared_ptr<detail::TokenState>> pending{state_};
    while (!pending.empty()) {
        auto node = std::move(pending.back());
        pending.pop_back();
        std::vector<std::weak_ptr<detail::TokenState>> children;
        bool first = false;
        node->wake_all([&] {
            if (node->cancelled.exchange(true))
                return;
            first = true;
            children.swap(node->children);
        });
        // An earlier call has already taken this node's children, so there is nothing left to pass
        // on.
        if (!first)
            continue;
        for (auto& c : children)
            if (auto child = c.lock())
                pending.push_back(std::move(child));
    }
}

bool CancellationToken::is_cancelled() const noexcept {
    return state_->cancelled.load();
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    // The wait holds the state itself, so it stays valid if this token is destroyed meanwhile.
    auto state = state_;
    return detail::wait_until(state, [state] { return state->cancelled.load(); });
}

} // namespace tolvane::async
