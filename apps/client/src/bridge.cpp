/*
 * Keeps the state that copies of a Bridge share: the open vault, the lock epoch, the sync token
 * and the values read by the sync side. The open vault is reached under vault_mutex, while the
 * epoch, focus flag and marker are atomics that can be read without it. lock() raises the epoch
 * and cancels the sync token before it waits for that mutex, then destroys the vault.
 */
#include "tolvane/app/bridge.hpp"

#include "tolvane/app/unlocked.hpp"

#include <mutex>

namespace tolvane::app {

struct Bridge::Shared {
    explicit Shared(async::Runtime& runtime)
        : pool(runtime.blocking_executor()) {}

    async::Runtime::blocking_executor_type pool;
    async::AsyncMutex vault_mutex;
    std::unique_ptr<Unlocked> unlocked; // guarded by vault_mutex
    std::atomic<std::uint64_t> lock_epoch{0};
    std::atomic<bool> window_focused{true};
    std::atomic<std::uint64_t> sync_marker{0};
    std::mutex sync_cancel_mutex;
    async::CancellationToken sync_cancel; // guarded by sync_cancel_mutex
};

Bridge::Bridge(std::filesystem::path vault_path, async::Runtime& runtime)
    : shared_(std::make_shared<Shared>(runtime))
    , vault_path_(std::move(vault_path)) {}

async::AsyncMutex& Bridge::vault_mutex() const noexcept {
    return shared_->vault_mutex;
}

// The guard parameter stands for the held vault_mutex; use the returned reference only while that
// guard lives.
std::unique_ptr<Unlocked>& Bridge::open_vault(const async::OwnedGuard&) const noexcept {
    return shared_->unlocked;
}

std::uint64_t Bridge::lock_epoch() const noexcept {
    return shared_->lock_epoch.load();
}

std::atomic<bool>& Bridge::window_focused() const noexcept {
    return shared_->window_focused;
}

std::atomic<std::uint64_t>& Bridge::sync_marker() const noexcept {
    return shared_->sync_marker;
}

async::CancellationToken Bridge::sync_token() const {
    std::lock_guard lock(shared_->sync_cancel_mutex);
    return shared_->sync_cancel;
}

// A cancelled token stays cancelled, so later sync work needs this fresh one.
void Bridge::replace_sync_token(const async::OwnedGuard&) const {
    std::lock_guard lock(shared_->sync_cancel_mutex);
    shared_->sync_cancel = async::CancellationToken();
}

async::Runtime::blocking_executor_type Bridge::blocking_pool() const noexcept {
    return shared_->pool;
}

Awaitable<bool> Bridge::is_unlocked() const {
    auto guard = co_await shared_->vault_mutex.lock();
    co_return shared_->unlocked != nullptr;
}

Awaitable<void> Bridge::lock() const {
    // The local copy keeps the state alive across the wait.
    auto shared = shared_;
    shared->lock_epoch.fetch_add(1);
    {
        std::lock_guard lock(shared->sync_cancel_mutex);
        shared->sync_cancel.cancel();
    }
    auto guard = co_await shared->vault_mutex.lock();
    // Raised again under the mutex: from 4 the request makes 5, a start that got the mutex first
    // may record 5, and 6 makes that start stale too.
    shared->lock_epoch.fetch_add(1);
    // Dropping the open vault wipes its keys, decrypted payload and document texts.
    std::unique_ptr<Unlocked> closing = std::move(shared->unlocked);
    closing.reset();
}

} // namespace tolvane::app
