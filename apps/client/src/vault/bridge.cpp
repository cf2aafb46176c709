/*
 * Holds the open vault behind one async mutex and runs the vault operations on it. Copies of a
 * Bridge share one Shared block, whose `unlocked` pointer is null while the vault is locked.
 * Create, unlock and restore take the mutex, check that this slot is empty, work on the blocking
 * pool and fill the slot last; lock empties it. Edits go through mutate or mutate_at with a
 * callback that changes the document. Locking also raises an epoch and cancels the sync token, so
 * work begun before it can notice.
 */
#include "tolvane/app/vault/bridge.hpp"

#include "tolvane/app/vault/edits.hpp"
#include "tolvane/app/vault/unlocked.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/common/text.hpp"

#include <mutex>
#include <sys/stat.h>

namespace tolvane::app {

// Kept alive by each handle and Guard through a shared_ptr, so a coroutine or a pool job can
// finish after the Bridge that started it is gone.
struct Bridge::Shared {
    explicit Shared(async::Runtime& runtime)
        : pool(runtime.blocking_executor()) {}

    async::Runtime::blocking_executor_type pool;
    // Async, so waiting for it suspends the coroutine instead of blocking a thread; a sync
    // operation holds it across its requests.
    async::AsyncMutex vault_mutex;
    std::unique_ptr<Unlocked> unlocked; // guarded by vault_mutex
    std::atomic<std::uint64_t> lock_epoch{0};
    std::atomic<bool> window_focused{true};
    std::atomic<std::uint64_t> sync_marker{0};
    std::mutex pending_drafts_mutex;
    editor_drafts::PendingDrafts pending_drafts; // guarded by pending_drafts_mutex
    std::mutex sync_cancel_mutex;
    async::CancellationToken sync_cancel; // guarded by sync_cancel_mutex
};

Bridge::Bridge(std::filesystem::path vault_path, async::Runtime& runtime)
    : shared_(std::make_shared<Shared>(runtime))
    , vault_path_(std::move(vault_path)) {}

// Static, so the coroutine keeps the shared state rather than a handle that may be gone when it starts.
Awaitable<Bridge::Guard> Bridge::guard_shared(std::shared_ptr<Shared> shared) {
    auto guard = co_await shared->vault_mutex.lock();
    co_return Guard(std::move(shared), std::move(guard));
}

Awaitable<Bridge::Guard> Bridge::guard() const {
    return guard_shared(shared_);
}

std::optional<Bridge::Guard> Bridge::try_guard() const {
    auto guard = shared_->vault_mutex.try_lock();
    // Does not wait: nothing comes back while another holder has the mutex, which does not tell
    // whether the vault is open.
    if (!guard)
        return std::nullopt;
    return Guard(shared_, std::move(*guard));
}

Unlocked& Bridge::Guard::open() const {
    if (!is_open())
        throw Error("Vault is locked");
    return *shared_->unlocked;
}

bool Bridge::Guard::is_open() const noexcept {
    // The first test covers a Guard without shared state, such as one moved from, which counts as
    // closed.
    return shared_ && shared_->unlocked != nullptr;
}

std::unique_ptr<Unlocked>& Bridge::Guard::slot() const noexcept {
    // The slot itself, so that the opening operations can fill it; use it only while this Guard
    // holds the mutex.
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
    // Returns a copy made under the mutex; a copy sees a later cancel of the stored token, which
    // is how a lock reaches a running sync.
    return shared_->sync_cancel;
}

// The unused Guard makes the caller show that it holds the vault mutex. A lock leaves a cancelled
// token behind, and a sync of the next opened vault would stop on it at once.
void Bridge::replace_sync_token(const Guard&) const {
    std::lock_guard lock(shared_->sync_cancel_mutex);
    shared_->sync_cancel = async::CancellationToken();
}

async::Runtime::blocking_executor_type Bridge::blocking_pool() const noexcept {
    return shared_->pool;
}

std::mutex& Bridge::pending_drafts_mutex() const noexcept {
    return shared_->pending_drafts_mutex;
}

// The lock_guard argument stands for holding pending_drafts_mutex(); the reference must not be
// used after that lock ends.
editor_drafts::PendingDrafts& Bridge::pending_drafts(const std::lock_guard<std::mutex>&) const noexcept {
    return shared_->pending_drafts;
}

bool Bridge::editor_recovery_pending() const {
    std::lock_guard held(shared_->pending_drafts_mutex);
    return shared_->pending_drafts.pending();
}

namespace {

Awaitable<bool> probe_unlocked(std::shared_ptr<Bridge::Shared> shared) {
    // Waits for the mutex, so a running operation delays the answer, and the answer may be out of
    // date once the guard is released.
    auto guard = co_await shared->vault_mutex.lock();
    co_return shared->unlocked != nullptr;
}

// The order matters. The first raise of the epoch and the cancel come before the wait, because a
// sync holds the mutex for its whole run and would otherwise keep the lock waiting for its
// requests. The second raise, made under the mutex, catches requests that read the epoch during
// the wait: with 4 at the start, one that read 4 no longer matches at 5, and one that read 5 no
// longer matches at 6. Locking a vault that is already locked still raises the epoch twice.
Awaitable<void> lock_step(std::shared_ptr<Bridge::Shared> shared) {
    shared->lock_epoch.fetch_add(1);
    {
        std::lock_guard lock(shared->sync_cancel_mutex);
        shared->sync_cancel.cancel();
    }
    auto guard = co_await shared->vault_mutex.lock();
    shared->lock_epoch.fetch_add(1);
    // Dropping the open vault wipes its keys, decrypted payload and document texts.
    std::unique_ptr<Unlocked> closing = std::move(shared->unlocked);
    closing.reset();
}

} // namespace

// Coroutines take the handle by value: they start when first awaited, when the caller's copy may be gone.
Awaitable<bool> Bridge::is_unlocked() const {
    return probe_unlocked(shared_);
}

Awaitable<void> Bridge::lock() const {
    return lock_step(shared_);
}

} // namespace tolvane::app

// ---- vault operations ----

namespace tolvane::app {

namespace records = vault::records;
namespace storage = vault::storage;

namespace {

storage::UnlockSecret unlock_secret(SecretString secret, bool recovery) {
    using Kind = storage::UnlockSecret::Kind;
    return storage::UnlockSecret{recovery ? Kind::Recovery : Kind::Passphrase, std::move(secret)};
}

// Reads and validates the document of a just-opened vault; the reader's own message on failure.
records::VaultData read_valid_document(const vault::crypto::Opened& opened) {
    records::VaultData data = records::read_document(opened.plaintext().view());
    data.validate();
    return data;
}

} // namespace

namespace {

// A typed credential and the sharing choice, as host saves and session starts take them: every key is
// checked before the fields are read in list order.
struct CredentialSchema {
    static constexpr json::Reading reading(std::type_identity<Credential>) { return {.keys_first = true}; }
    static constexpr auto shape(std::type_identity<Credential>) {
        using json::Field;
        return json::shape("struct Credential",
                           Field{"kind", &Credential::kind}.as_page_type(R"("password" | "privateKey")"),
                           Field{"secret", &Credential::secret},
                           Field{"passphrase", &Credential::passphrase});
    }
    static constexpr json::Reading reading(std::type_identity<CredentialSharing>) {
        return {.keys_first = true};
    }
    static constexpr auto shape(std::type_identity<CredentialSharing>) {
        using json::Field;
        return json::shape("struct CredentialSharing", Field{"enabled", &CredentialSharing::enabled},
                           Field{"expectedRevision", &CredentialSharing::expected_revision});
    }
};

} // namespace

Credential Credential::read(const json::Value& value) {
    return json::read_record<CredentialSchema, Credential>(value);
}

json::PageRecord page_record(std::type_identity<Credential>) {
    return json::PageRecord::of<CredentialSchema, Credential>();
}

CredentialSharing CredentialSharing::read(const json::Value& value) {
    return json::read_record<CredentialSchema, CredentialSharing>(value);
}

json::PageRecord page_record(std::type_identity<CredentialSharing>) {
    return json::PageRecord::of<CredentialSchema, CredentialSharing>();
}

namespace {

Awaitable<Snapshot> take_snapshot(Bridge self) {
    auto held = co_await self.guard();
    co_return held.open().snapshot();
}

Awaitable<CreatedVault> create_vault(Bridge self, SecretString password) {
    auto held = co_await self.guard();
    // The guard moves into the job, so the mutex stays locked while the pool thread works,
    // whatever becomes of the awaiting coroutine.
    auto job = [self, held = std::move(held), password = std::move(password)]() mutable {
        auto& open = held.slot();
        if (open)
            throw Error("Lock the current vault first");
        self.replace_sync_token(held);
        records::VaultData empty;
        SecretString bytes = records::write_document(empty);
        // The slot is filled after the store exists, so a failure here leaves the vault locked.
        // The recovery key moves out in the reply.
        auto created = storage::Store::create(self.vault_path(), password.view(), bytes.view());
        open = std::make_unique<Unlocked>(std::move(created.store), std::move(empty));
        return CreatedVault{std::move(created.recovery_key), open->snapshot()};
    };
    co_return co_await async::run_blocking(self.blocking_pool(), std::move(job));
}

Awaitable<Snapshot> unlock_vault(Bridge self, SecretString secret, bool recovery) {
    auto held = co_await self.guard();
    auto job = [self, held = std::move(held), secret = unlock_secret(std::move(secret), recovery)]() mutable {
        auto& open = held.slot();
        if (open)
            throw Error("Vault is already unlocked");
        self.replace_sync_token(held);
        // A wrong secret or a bad document throws before the slot is assigned, so the vault stays
        // locked and unlock can be tried again.
        auto store = storage::Store::unlock(self.vault_path(), secret);
        auto data = read_valid_document(store.opened());
        open = std::make_unique<Unlocked>(std::move(store), std::move(data));
        return open->snapshot();
    };
    co_return co_await async::run_blocking(self.blocking_pool(), std::move(job));
}

Awaitable<Snapshot> restore_vault(Bridge self, std::string backup, SecretString secret, bool recovery) {
    // Checked before the mutex is taken, so an oversized backup is refused without waiting.
    if (backup.size() > kMaxBackupBytes)
        throw Error("Backup exceeds size limit");
    auto held = co_await self.guard();
    auto job = [self, held = std::move(held), backup = std::move(backup),
                secret = unlock_secret(std::move(secret), recovery)]() mutable {
        auto& open = held.slot();
        if (open)
            throw Error("Restore requires a fresh vault location");
        self.replace_sync_token(held);
        struct stat st {};
        // A stat that succeeds means something is already at the path, and a restore must not
        // replace it.
        if (::stat(self.vault_path().c_str(), &st) == 0)
            throw Error("Restore requires a fresh vault location");
        // The backup is opened and its document validated before restore_new gets the path, so a
        // wrong secret or a broken backup is refused before that call.
        auto opened = storage::open_with(backup, secret);
        auto data = read_valid_document(opened);
        auto store = storage::Store::restore_new(self.vault_path(), backup, std::move(opened));
        open = std::make_unique<Unlocked>(std::move(store), std::move(data));
        return open->snapshot();
    };
    co_return co_await async::run_blocking(self.blocking_pool(), std::move(job));
}

Awaitable<std::string> archive_vault(Bridge self) {
    auto held = co_await self.guard();
    auto job = [self, held = std::move(held)]() {
        // With the mutex held and the slot empty, no unlock can open the vault while
        // archive_locked works on its path.
        if (held.is_open())
            throw Error("Lock the vault and confirm before starting fresh");
        // A path is bytes and need not be UTF-8, while the reply is text; bytes that do not decode
        // are replaced one by one.
        return text::lossy_utf8(storage::archive_locked(self.vault_path()).native(),
                                text::Replacement::each_byte);
    };
    co_return co_await async::run_blocking(self.blocking_pool(), std::move(job));
}

} // namespace

Awaitable<Snapshot> Bridge::snapshot() const {
    return take_snapshot(*this);
}

Awaitable<CreatedVault> Bridge::create(SecretString password) const {
    return create_vault(*this, std::move(password));
}

Awaitable<Snapshot> Bridge::unlock(SecretString secret, bool recovery) const {
    return unlock_vault(*this, std::move(secret), recovery);
}

Awaitable<Snapshot> Bridge::restore(std::string backup, SecretString secret, bool recovery) const {
    return restore_vault(*this, std::move(backup), std::move(secret), recovery);
}

Awaitable<std::string> Bridge::archive_locked() const {
    return archive_vault(*this);
}

Awaitable<std::string> Bridge::backup() const {
    return with_open_vault([](Unlocked& vault) {
        std::string bytes = vault.store().backup();
        // The reply is text, so bytes that are not UTF-8 are refused rather than altered, which
        // would spoil the backup.
        if (!text::is_valid_utf8(bytes))
            throw Error("Vault backup is not valid text");
        return bytes;
    });
}

namespace {

// What a save without the user's activation must not widen; nothing to guard with it.
std::optional<edits::IdentityReach> reach_to_guard(const records::VaultData& data, bool user_activation) {
    if (user_activation)
        return std::nullopt;
    return edits::identity_reach(data);
}

} // namespace

Awaitable<Snapshot> Bridge::save_host_with_sharing(records::Host host, std::optional<Credential> credential,
                                                   std::optional<CredentialSharing> sharing,
                                                   bool user_activation) const {
    // Without a sharing choice, mutate_at gets no expected revision.
    std::optional<std::uint64_t> expected;
    if (sharing)
        expected = sharing->expected_revision;
    return mutate_at(expected, [host = std::move(host), credential = std::move(credential), sharing,
                                user_activation](records::VaultData& data) mutable {
        // Taken before the edit, since the check after it compares old and new reach. With user
        // activation nothing is taken and the check is skipped.
        const auto before = reach_to_guard(data, user_activation);
        edits::save_host(data, std::move(host), std::move(credential), sharing);
        if (before)
            edits::refuse_new_identity_reach(*before, data);
    });
}

Awaitable<Snapshot> Bridge::delete_host(std::string id, std::uint64_t version) const {
    return mutate(
        [id = std::move(id), version](records::VaultData& data) { edits::delete_host(data, id, version); });
}

Awaitable<Snapshot> Bridge::save_group(records::Group group, bool user_activation) const {
    return mutate([group = std::move(group), user_activation](records::VaultData& data) mutable {
        const auto before = reach_to_guard(data, user_activation);
        edits::save_group(data, std::move(group));
        if (before)
            edits::refuse_new_identity_reach(*before, data);
    });
}

Awaitable<Snapshot> Bridge::save_snippet_in_epoch(records::Snippet snippet,
                                                  std::optional<std::uint64_t> epoch) const {
    // Without an epoch the save goes ahead. With one, a request noted at 7 is refused once a lock
    // has begun, since the count is then 8 or more, even if the vault has been opened again.
    return mutate([self = *this, snippet = std::move(snippet), epoch](records::VaultData& data) mutable {
        // Read while the vault mutex is held: a lock that began raised the epoch before waiting for it.
        if (epoch && *epoch != self.lock_epoch())
            throw Error("Vault changed; review a new note request");
        edits::save_snippet(data, std::move(snippet));
    });
}

Awaitable<Snapshot> Bridge::delete_snippet(std::string id) const {
    return mutate([id = std::move(id)](records::VaultData& data) { edits::delete_snippet(data, id); });
}

Awaitable<Snapshot> Bridge::save_layout(records::WorkspaceTemplate layout, std::uint64_t revision) const {
    return mutate_at(revision, [layout = std::move(layout)](records::VaultData& data) mutable {
        edits::save_layout(data, std::move(layout));
    });
}

Awaitable<Snapshot> Bridge::delete_layout(std::string id, std::uint64_t revision) const {
    return mutate_at(revision,
                     [id = std::move(id)](records::VaultData& data) { edits::delete_layout(data, id); });
}

// ---- the reply of a creation ----

namespace {

struct CreatedSchema {
    static constexpr auto shape(std::type_identity<CreatedVault>) {
        using json::Field;
        return json::shape("struct CreatedVault", Field{"recovery", &CreatedVault::recovery},
                           Field{"snapshot", &CreatedVault::snapshot});
    }
    static constexpr std::string_view page_name(std::type_identity<CreatedVault>) { return "Created"; }
};

} // namespace

// A SecretString, because the text contains the recovery key.
SecretString to_json(const CreatedVault& created) {
    return json::record_text<CreatedSchema, SecretString>(created);
}

json::PageRecord page_record(std::type_identity<CreatedVault>) {
    return json::PageRecord::of<CreatedSchema, CreatedVault>();
}

} // namespace tolvane::app
