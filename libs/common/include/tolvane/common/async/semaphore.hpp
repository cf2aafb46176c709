#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace tolvane::async {

namespace detail {
struct SemaphoreState;
}

// One of a Semaphore's permits; returned when released or destroyed. Movable, and it keeps the
// semaphore's state alive, so it may outlive the Semaphore object.
class Permit {
public:
    Permit() noexcept = default; // holds nothing
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    void release() noexcept;
    bool owns_permit() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_permit(); }

private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) noexcept
        : state_(std::move(state)) {}

    std::shared_ptr<detail::SemaphoreState> state_;
};

// A counting semaphore that never waits: a caller either gets a permit now or is told there is none.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    std::optional<Permit> try_acquire();
    std::size_t available() const noexcept;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

} // namespace tolvane::async
