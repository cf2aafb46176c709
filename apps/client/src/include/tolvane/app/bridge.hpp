#pragma once

#include "tolvane/app/commands.hpp"
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace tolvane::app {

class Unlocked;

// The application's one handle on the vault. Copies are clones that share everything (the open vault and
// its mutex, the lock epoch, the focus flag, the sync marker and the sync cancellation token).
class Bridge {
public:
    // Builds the handle over the vault file path; touches nothing on disk. Blocking vault work runs on
    // `runtime`'s blocking pool.
    Bridge(std::filesystem::path vault_path, async::Runtime& runtime);

    const std::filesystem::path& vault_path() const noexcept { return vault_path_; }

    // The vault mutex: every reader and writer of vault content holds it. FIFO, no time-out.
    async::AsyncMutex& vault_mutex() const noexcept;

    // The open vault, absent while locked. Only to be touched while holding the vault mutex (the guard
    // is the proof); the slot may be read and replaced on the blocking pool by the guard's holder.
    std::unique_ptr<Unlocked>& open_vault(const async::OwnedGuard& held) const noexcept;

    // Raised by 2 per lock; work that must not outlive a lock captures it and compares it later.
    std::uint64_t lock_epoch() const noexcept;
    std::atomic<bool>& window_focused() const noexcept;
    std::atomic<std::uint64_t>& sync_marker() const noexcept;

    // A copy of the current sync cancellation token: the parent of every sync operation, agent access,
    // command run and AI request. Every lock cancels it.
    async::CancellationToken sync_token() const;

    // Waits for the vault mutex and tells whether a vault is open.
    Awaitable<bool> is_unlocked() const;

    // The lock step: epoch + 1, cancel the sync token, take the vault mutex, epoch + 1, wipe and drop the
    // open vault, release. Never fails.
    Awaitable<void> lock() const;

    async::Runtime::blocking_executor_type blocking_pool() const noexcept;

    // Puts a fresh sync token in place (the previous one is not cancelled). Only when no vault is open:
    // a refused create, unlock or restore on an open vault must leave the token the next lock cancels.
    void replace_sync_token(const async::OwnedGuard& held) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::filesystem::path vault_path_;
};

} // namespace tolvane::app
