#pragma once

#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/vault/editor_drafts.hpp"
#include "tolvane/app/vault/snapshot.hpp"
#include "tolvane/app/vault/unlocked.hpp"
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace tolvane::app {

// A credential typed by the user: stored as a new identity by a host save, or used once by a session.
struct Credential {
    vault::records::Text kind; // "password" or "privateKey"
    vault::records::Text secret;
    vault::records::Text passphrase;

    static Credential read(const json::Value& value);
};
json::PageRecord page_record(std::type_identity<Credential>);

// Whether the host's identity travels to the user's other devices, and the vault revision the choice was
// made on.
struct CredentialSharing {
    bool enabled = false;
    std::uint64_t expected_revision = 0;

    static CredentialSharing read(const json::Value& value);
};
json::PageRecord page_record(std::type_identity<CredentialSharing>);

// A new vault: its recovery key text (shown once, never stored) and its first snapshot.
struct CreatedVault {
    SecretString recovery;
    Snapshot snapshot;
};
SecretString to_json(const CreatedVault& created);
json::PageRecord page_record(std::type_identity<CreatedVault>);

// Maximum size of a backup handed to a restore.
inline constexpr std::size_t kMaxBackupBytes = 8 * 1024 * 1024;

// The application's one handle on the vault. Copies are clones that share everything (the open vault and
// its mutex, the lock epoch, the focus flag, the sync marker and the sync cancellation token).
class Bridge {
public:
    // Builds the handle over the vault file path; touches nothing on disk. Blocking vault work runs on
    // `runtime`'s blocking pool.
    Bridge(std::filesystem::path vault_path, async::Runtime& runtime);

    const std::filesystem::path& vault_path() const noexcept { return vault_path_; }

    // The vault mutex, held: the one way to the open vault (below the class).
    class Guard;
    // Waits for the vault mutex: every reader and writer of vault content holds it. FIFO, no time-out.
    Awaitable<Guard> guard() const;
    // The vault mutex if it is free and nobody waits for it.
    std::optional<Guard> try_guard() const;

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

    // Editor drafts sealed in memory and not yet saved into the vault; they survive locks. A short
    // blocking mutex, taken after the vault mutex and never held across a wait.
    std::mutex& pending_drafts_mutex() const noexcept;
    editor_drafts::PendingDrafts& pending_drafts(const std::lock_guard<std::mutex>& held) const noexcept;
    // Whether drafts exist only in memory (the quit and close guard).
    bool editor_recovery_pending() const;

    // Editor recovery drafts (editor_drafts.cpp). Each change waits for the vault mutex, then on the
    // blocking pool takes the pending-drafts mutex, seals the new set in memory and saves it into the vault;
    // the sealed copy stays pending when the save fails.
    Awaitable<void> mutate_editor_drafts(editor_drafts::Change change) const;
    Awaitable<void> put_editor_draft(editor_drafts::Draft draft) const;
    Awaitable<void> remove_editor_draft(std::string key) const;
    Awaitable<void> replace_editor_drafts(editor_drafts::Drafts drafts) const;
    Awaitable<editor_drafts::DraftSnapshot> editor_drafts_snapshot() const;

    // Runs `job` (Unlocked& → R) on the blocking pool with the vault mutex held for the whole job: the
    // owned guard travels into the job and is released when it ends, awaited or not. "Vault is locked"
    // when no vault is open.
    template <class Job> Awaitable<std::invoke_result_t<Job&, Unlocked&>> with_open_vault(Job job) const;

    // The frame of every vault edit: under the vault mutex, on the blocking pool, refuse a stale
    // `expected` revision, apply `edit` (VaultData& → void) to a deep copy, save it and reply with the new
    // snapshot. The open vault changes only when the save succeeds.
    template <class Edit>
    Awaitable<Snapshot> mutate_at(std::optional<std::uint64_t> expected, Edit edit) const;
    template <class Edit> Awaitable<Snapshot> mutate(Edit edit) const {
        return mutate_at(std::nullopt, std::move(edit));
    }

    // "Vault is locked" when none is open; the copy is made on the calling task.
    Awaitable<Snapshot> snapshot() const;

    // The vault lifecycle operations (the caller holds the lifecycle gate where the commands say so).
    Awaitable<CreatedVault> create(SecretString password) const;
    Awaitable<Snapshot> unlock(SecretString secret, bool recovery) const;
    Awaitable<Snapshot> restore(std::string backup, SecretString secret, bool recovery) const;
    Awaitable<std::string> archive_locked() const;
    Awaitable<std::string> backup() const;
    // Under the vault mutex, in one blocking job: checks that `key` opens the current vault file, then
    // saves it to `path` (recovery_export.cpp).
    Awaitable<void> export_recovery_key(SecretString key, std::filesystem::path path) const;

    // Host, group, library and layout edits. Without `user_activation` a host or group save may not give a
    // saved identity a new address or port (edits::refuse_new_identity_reach).
    Awaitable<Snapshot> save_host_with_sharing(vault::records::Host host,
                                               std::optional<Credential> credential,
                                               std::optional<CredentialSharing> sharing,
                                               bool user_activation = true) const;
    Awaitable<Snapshot> delete_host(std::string id, std::uint64_t version) const;
    Awaitable<Snapshot> save_group(vault::records::Group group, bool user_activation = true) const;
    // An agent's approved note names the lock epoch it captured: any lock since refuses it.
    Awaitable<Snapshot> save_snippet_in_epoch(vault::records::Snippet snippet,
                                              std::optional<std::uint64_t> epoch) const;
    Awaitable<Snapshot> save_snippet(vault::records::Snippet snippet) const {
        return save_snippet_in_epoch(std::move(snippet), std::nullopt);
    }
    Awaitable<Snapshot> delete_snippet(std::string id) const;
    Awaitable<Snapshot> save_layout(vault::records::WorkspaceTemplate layout, std::uint64_t revision) const;
    Awaitable<Snapshot> delete_layout(std::string id, std::uint64_t revision) const;

    // Puts a fresh sync token in place (the previous one is not cancelled). Only when no vault is open:
    // a refused create, unlock or restore on an open vault must leave the token the next lock cancels.
    void replace_sync_token(const Guard& guard) const;

    struct Shared;

private:
    static Awaitable<Guard> guard_shared(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::filesystem::path vault_path_;
};

// The proof of holding the vault mutex, and the open vault's only door: it moves into blocking jobs, and
// the mutex goes back when its last move goes, or at `release`.
class Bridge::Guard {
public:
    Guard() noexcept = default; // holds nothing (a result slot to move a guard into)

    // The open vault; "Vault is locked" when none is.
    Unlocked& open() const;
    bool is_open() const noexcept;
    // Where the open vault lives, for the steps that open one or drop it.
    std::unique_ptr<Unlocked>& slot() const noexcept;
    // Gives the mutex back now; nothing may be reached through the guard afterwards.
    void release() noexcept { guard_.unlock(); }

private:
    friend class Bridge;
    Guard(std::shared_ptr<Shared> shared, async::OwnedGuard guard) noexcept
        : shared_(std::move(shared))
        , guard_(std::move(guard)) {}

    std::shared_ptr<Shared> shared_;
    async::OwnedGuard guard_;
};

// ---- templates ----

namespace detail {
// Coroutines take the handle by value: they start when first awaited, when the caller's copy may be gone.
template <class Job> Awaitable<std::invoke_result_t<Job&, Unlocked&>> with_open_vault(Bridge self, Job job) {
    auto held = co_await self.guard();
    auto pool = self.blocking_pool();
    // Named before the co_await (see common/async/async.hpp).
    auto locked_job = [held = std::move(held), job = std::move(job)]() mutable {
        return job(held.open());
    };
    co_return co_await async::run_blocking(pool, std::move(locked_job));
}
} // namespace detail

template <class Job> Awaitable<std::invoke_result_t<Job&, Unlocked&>> Bridge::with_open_vault(Job job) const {
    return detail::with_open_vault(*this, std::move(job));
}

template <class Edit>
Awaitable<Snapshot> Bridge::mutate_at(std::optional<std::uint64_t> expected, Edit edit) const {
    return with_open_vault([expected, edit = std::move(edit)](Unlocked& vault) mutable {
        if (expected && *expected != vault.revision())
            throw Error("Vault changed; reopen the editor or preview before saving");
        vault::records::VaultData copy = vault.data().clone();
        edit(copy);
        vault.save(std::move(copy));
        return vault.snapshot();
    });
}

} // namespace tolvane::app
