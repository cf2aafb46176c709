#pragma once

#include "tolvane/app/vault/snapshot.hpp"
#include "tolvane/vault/records.hpp"
#include "tolvane/vault/storage.hpp"

namespace tolvane::app {

// The open vault: the store (file path, opened envelope and root key, digest) and the current decrypted
// document. Held only inside Bridge's vault mutex; dropping it wipes the keys, payload and texts.
class Unlocked {
public:
    Unlocked(vault::storage::Store store, vault::records::VaultData data)
        : store_(std::move(store))
        , data_(std::move(data)) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() { data_.wipe(); }

    const vault::storage::Store& store() const noexcept { return store_; }
    vault::storage::Store& store() noexcept { return store_; }
    const vault::records::VaultData& data() const noexcept { return data_; }
    std::uint64_t revision() const noexcept { return store_.revision(); }

    // Makes `next` the vault's content: validates it, writes it as the next revision and adopts it. On
    // failure the open vault is exactly as before. Blocks: call on the blocking pool, vault mutex held.
    void save(vault::records::VaultData next);

    Snapshot snapshot() const { return Snapshot::of(data_, revision()); }

private:
    vault::storage::Store store_;
    vault::records::VaultData data_;
};

} // namespace tolvane::app
