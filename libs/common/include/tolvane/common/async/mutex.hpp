#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace tolvane::async {

namespace detail {
class MutexState;
}

// Proof of holding an AsyncMutex. Movable (into a blocking job, another task, a container); the mutex is
// released when the last owner drops it or calls `unlock`. It keeps the mutex's state alive, so it may
// outlive the AsyncMutex object it came from.
class OwnedGuard {
public:
    OwnedGuard() noexcept = default; // holds nothing
    OwnedGuard(OwnedGuard&& other) noexcept = default;
    OwnedGuard& operator=(OwnedGuard&& other) noexcept;
    OwnedGuard(const OwnedGuard&) = delete;
    OwnedGuard& operator=(const OwnedGuard&) = delete;
    ~OwnedGuard();

    // Releases the mutex now; the guard is empty afterwards. Does nothing on an empty guard.
    void unlock() noexcept;

    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

private:
    friend class detail::MutexState;
    explicit OwnedGuard(std::shared_ptr<detail::MutexState> state) noexcept
        : state_(std::move(state)) {}

    std::shared_ptr<detail::MutexState> state_;
};

// An asynchronous mutex: waiters are served strictly in arrival order, with no time-out. A waiter gets the
// lock as a posted completion on its own executor (never inline inside `unlock`). A waiter whose task is
// cancelled while queued leaves the queue without ever holding the lock; a grant whose task is gone before
// it resumes is released again, so neither can block the waiters behind it.
//
// Usually held through a shared_ptr; guards share the internal state, so the object itself may go first.
class AsyncMutex {
public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Waits for the lock. Throws boost::system::system_error (operation_aborted) when the awaiting task is
    // cancelled while queued.
    boost::asio::awaitable<OwnedGuard> lock();

    // The lock if it is free and nobody is queued for it (never overtakes a waiter).
    std::optional<OwnedGuard> try_lock();

    // A momentary reading, for tests and diagnostics.
    bool is_locked() const;

private:
    std::shared_ptr<detail::MutexState> state_;
};

} // namespace tolvane::async
