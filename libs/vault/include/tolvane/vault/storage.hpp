#pragma once

#include "tolvane/common/secret.hpp"
#include "tolvane/vault/crypto.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The encrypted vault file on disk: creating, unlocking, saving by atomic replacement after checking that
// nobody changed the file, backing up, restoring to a fresh path and archiving. Every operation holds an
// exclusive lock on a file beside the vault for its own duration only, and refuses to work through
// symbolic links. All calls block; run them off the asynchronous threads.
namespace tolvane::vault::storage {

using Digest = std::array<unsigned char, 32>;

inline constexpr std::size_t kMaxFileBytes = crypto::kMaxFileBytes;

// What the user typed or loaded to open a vault.
struct UnlockSecret {
    enum class Kind { Passphrase, Recovery };
    Kind kind;
    SecretString text;

    static UnlockSecret passphrase(std::string_view text) { return {Kind::Passphrase, SecretString(text)}; }
    static UnlockSecret recovery(std::string_view text) { return {Kind::Recovery, SecretString(text)}; }
};

// Opens vault bytes with the passphrase or the recovery key text, as the secret's kind says.
crypto::Opened open_with(std::string_view bytes, const UnlockSecret& secret);

class Store;

struct CreatedStore;

// The open vault as the application holds it: the file's path, the opened vault and the SHA-256 of the
// file bytes last read or written through this store.
class Store {
public:
    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    // A new vault file at `path` (which must not exist) holding `plaintext`.
    static CreatedStore create(const std::filesystem::path& path, std::string_view passphrase,
                               std::string_view plaintext);
    static Store unlock(const std::filesystem::path& path, const UnlockSecret& secret);
    // Writes backup bytes unchanged as a new vault at `path` (which must not exist); the backup is opened
    // with `secret` before anything touches the disk.
    static Store restore_new(const std::filesystem::path& path, std::string_view backup,
                             const UnlockSecret& secret);
    // The same with the backup already opened by the caller from exactly these bytes (saves a second
    // passphrase derivation).
    static Store restore_new(const std::filesystem::path& path, std::string_view backup,
                             crypto::Opened opened);

    // Saves `plaintext` as the next revision. `expected_revision` is the revision the change was based on.
    void replace(std::uint64_t expected_revision, std::string_view plaintext);
    // The exact file bytes, when the file is still the one this store last read or wrote.
    std::string backup() const;

    crypto::LocalBlob seal_local_blob(std::string_view purpose, std::string_view data) const {
        return opened_.seal_local_blob(purpose, data);
    }
    std::optional<SecretBytes> open_local_blob(std::string_view purpose,
                                               const crypto::LocalBlob& blob) const {
        return opened_.open_local_blob(purpose, blob);
    }

    const std::filesystem::path& path() const noexcept { return path_; }
    const crypto::Opened& opened() const noexcept { return opened_; }
    std::uint64_t revision() const noexcept { return opened_.revision(); }
    const Digest& digest() const noexcept { return digest_; }

private:
    Store(std::filesystem::path path, crypto::Opened opened, const Digest& digest);

    std::filesystem::path path_;
    crypto::Opened opened_;
    Digest digest_;
};

struct CreatedStore {
    Store store;
    SecretString recovery_key; // shown to the user once; never stored
};

// Sets a vault aside without opening it: copies it to "vault-backup-XXXXXX.json" beside it, verifies the
// copy and removes the vault. Returns the copy's path.
std::filesystem::path archive_locked(const std::filesystem::path& path);

// The lock file of a vault: its last extension replaced by "vault.lock".
std::filesystem::path lock_file_path(const std::filesystem::path& vault_path);

Digest sha256(std::string_view bytes);

// ---- test seam ----

// Points where a write can be made to fail. The hook returns 0 to go ahead or an errno value to fail the
// step as the system would. Tests only; nullptr (the default) runs every step normally. CreateFile,
// WriteFile and FlushFile concern the temporary file of a write and the copy of an archive.
enum class Step { CreateFile, WriteFile, FlushFile, Move, RemoveTemporary, FlushDirectory, RemoveVault };
using FaultHook = int (*)(Step step);
void set_fault_hook(FaultHook hook) noexcept;

} // namespace tolvane::vault::storage
