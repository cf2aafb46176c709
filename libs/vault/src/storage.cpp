// The vault store's operations, each under the vault's lock file.
#include "tolvane/vault/storage.hpp"

#include "tolvane/vault/storage_files.hpp"
#include "tolvane/common/error.hpp"

#include <sodium.h>
#include <unistd.h>

namespace tolvane::vault::storage {
namespace {

namespace fs = std::filesystem;

// `restore_new` calls this while holding the lock, so another program that honours the lock cannot
// create the file between this test and the write.
void restore_destination_free(const fs::path& path) {
    if (files::exists(path))
        throw Error("Restore destination already exists");
}

// Copies the vault's bytes to a fresh "vault-backup-XXXXXX.json" and verifies it. On failure no copy is
// left behind.
fs::path write_verified_copy(const fs::path& dir, std::string_view bytes) {
    // The lambda lets both names be bound in one declaration while a failure of `create_unique`
    // alone gets this message, with the first error kept inside.
    auto [fd, copy] = [&] {
        try {
            return files::create_unique(dir, "vault-backup-", ".json");
        } catch (const Error& e) {
            throw Error("Could not create a backup; your current vault is unchanged", e);
        }
    }();
    try {
        files::write_and_flush(fd.get(), bytes);
        // Reads the copy back by its path and compares all bytes, since a write that reported
        // success does not prove what the file contains.
        if (files::read(copy) != bytes)
            throw Error("Backup verification failed; your current vault is unchanged");
    } catch (...) {
        ::unlink(copy.c_str());
        throw;
    }
    return copy;
}

} // namespace

// A store keeps this digest of the file it last read or wrote, and compares it with the disk to
// notice changes made elsewhere.
Digest sha256(std::string_view bytes) {
    Digest out;
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return out;
}

crypto::Opened open_with(std::string_view bytes, const UnlockSecret& secret) {
    return secret.kind == UnlockSecret::Kind::Passphrase ? crypto::open_password(bytes, secret.text.view())
                                                         : crypto::open_recovery(bytes, secret.text.view());
}

Store::Store(std::filesystem::path path, crypto::Opened opened, const Digest& digest)
    : path_(std::move(path))
    , opened_(std::move(opened))
    , digest_(digest) {}

CreatedStore Store::create(const std::filesystem::path& path, std::string_view passphrase,
                           std::string_view plaintext) {
    files::FileLock lock(path);
    if (files::exists(path))
        throw Error("Vault already exists");
    crypto::Created created = crypto::create(passphrase, plaintext);
    // Proves the recovery key opens what is about to be written, without a second Argon2id run.
    crypto::Opened opened = crypto::open_recovery(created.bytes, created.recovery_key.view());
    // The last argument is false where the file must be new, here and in `restore_new`, and true
    // in `replace`, which overwrites the vault.
    files::write(path, created.bytes, false);
    return {Store(path, std::move(opened), sha256(created.bytes)), std::move(created.recovery_key)};
}

Store Store::unlock(const std::filesystem::path& path, const UnlockSecret& secret) {
    files::FileLock lock(path);
    // The file is read once, so the digest describes exactly the bytes that were opened.
    const std::string bytes = files::read(path);
    crypto::Opened opened = open_with(bytes, secret);
    return Store(path, std::move(opened), sha256(bytes));
}

Store Store::restore_new(const std::filesystem::path& path, std::string_view backup,
                         const UnlockSecret& secret) {
    return restore_new(path, backup, open_with(backup, secret));
}

Store Store::restore_new(const std::filesystem::path& path, std::string_view backup, crypto::Opened opened) {
    // The opened vault comes in separately from the backup, so their envelopes are compared before
    // anything is written. Otherwise the store could hold the key of one vault and the file of
    // another.
    if (crypto::parse(backup) != opened.envelope())
        throw Error("The backup does not match the opened vault");
    files::FileLock lock(path);
    restore_destination_free(path);
    files::write(path, backup, false);
    return Store(path, std::move(opened), sha256(backup));
}

void Store::replace(std::uint64_t expected_revision, std::string_view plaintext) {
    // The revision catches a caller working from an older state of this store; the digest below
    // catches a file changed by someone else.
    if (expected_revision != opened_.revision())
        throw Error("Vault revision conflict; reload before saving");
    files::FileLock lock(path_);
    if (sha256(files::read(path_)) != digest_)
        throw Error("Vault changed on disk; reload before saving");
    // The store's state moves on only after the write. If the write throws, `opened_` and
    // `digest_` still describe the previous file.
    const std::string next = opened_.reseal(plaintext);
    files::write(path_, next, true);
    opened_.advance(next);
    digest_ = sha256(next);
}

std::string Store::backup() const {
    files::FileLock lock(path_);
    std::string bytes = files::read(path_);
    if (sha256(bytes) != digest_)
        throw Error("Vault changed; unlock again before backup");
    return bytes;
}

// Needs no secret, because the file's bytes are copied without being opened.
std::filesystem::path archive_locked(const std::filesystem::path& path) {
    files::FileLock lock(path);
    const std::string bytes = files::read(path);
    const fs::path dir = path.parent_path();
    if (dir.empty())
        throw Error("Missing vault directory");
    fs::path copy = write_verified_copy(dir, bytes);
    // The new directory entry is flushed before the vault is removed, so a crash in between cannot
    // lose both files.
    files::flush_directory(dir);
    try {
        files::checkpoint(Step::RemoveVault);
        if (::unlink(path.c_str()) != 0)
            files::fail_system(errno);
    } catch (const Error& e) {
        throw Error("Backup saved, but the current vault could not be archived", e);
    }
    try {
        files::flush_directory(dir);
    } catch (const Error&) {
        // The copy is safe and the vault gone; an unflushed removal at worst brings the old file back.
    }
    return copy;
}

} // namespace tolvane::vault::storage
