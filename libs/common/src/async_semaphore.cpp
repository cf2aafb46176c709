/*
 * Hands out a limited number of permits from one atomic counter, without ever waiting. Each Permit
 * shares ownership of the counter, so it can still give its place back after the Semaphore is
 * gone.
 */
#include "tolvane/common/async/semaphore.hpp"

#include <atomic>

namespace tolvane::async {

namespace detail {

struct SemaphoreState {
    explicit SemaphoreState(std::size_t permits)
        : available(permits) {}
    std::atomic<std::size_t> available;
};

} // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Permit::~Permit() {
    release();
}

void Permit::release() noexcept {
    // Moving the pointer out empties it, so a second release adds nothing.
    if (auto state = std::move(state_))
        state->available.fetch_add(1);
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() = default;

std::optional<Permit> Semaphore::try_acquire() {
    auto current = state_->available.load();
    while (current > 0) {
        // A failed exchange reloads `current`. If two callers race for the last permit, one stores
        // 0 and the other then reads 0 and leaves the loop.
        if (state_->available.compare_exchange_weak(current, current - 1))
            return Permit(state_);
    }
    return std::nullopt;
}

std::size_t Semaphore::available() const noexcept {
    return state_->available.load();
}

} // namespace tolvane::async
