#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/sync_client/state.hpp"
#include "tolvane/sync_protocol/grant.hpp"
#include "tolvane/sync_protocol/rotation.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// The key history of a sync vault. Each accepted rotation moves the vault to the next key epoch and carries
// the previous epoch's sync keys sealed under the new content key, so a device holding the newest keys can
// walk back to the keys of any older epoch. The flows that load, verify and publish rotations are members
// of client::Client (finish_rotation, rotation_keys, inventory); this module holds the pure parts.
namespace tolvane::sync_client::rotation {

inline constexpr std::size_t kMaxActiveGrants = 32;
inline constexpr std::size_t kMaxRotations = state::kMaxRotations;
inline constexpr std::size_t kMaxVaultGrants = 32;
inline constexpr const char* kInventoryLimitSentence = "Rotation inventory exceeds limit";
inline constexpr const char* kRemovedDeviceListed = "The sync service lists a removed device as active";
inline constexpr const char* kExcludedSentence = "This device was excluded from the new encryption key";
// The stage of a device another device removed: it keeps its pinned keys and can no longer sync.
inline constexpr const char* kRemovedStage =
    "Removed from sync by another device; changes made here no longer sync";

// The service's view of key rotation: the vault's current devices and the accepted rotations, oldest
// first. Both keys are required; other keys are ignored.
struct Inventory {
    std::vector<sync_protocol::SignedGrant> active; // "active"
    std::vector<sync_protocol::Rotation> rotations; // "rotations"

    // "Rotation inventory exceeds limit" past 32 active grants or 31 rotations.
    static Inventory from_json(const json::Value& value);
};

// The last of `rotations` that removed `device_id`, or null.
const sync_protocol::Rotation* last_removal(std::span<const sync_protocol::Rotation> rotations,
                                            std::string_view device_id) noexcept;

// Membership is the service's word, and a removed device's old grant stays genuinely signed: an active
// grant of a device that one of the `pinned` rotations removed is refused (kRemovedDeviceListed) unless it
// was issued at or after the epoch that removal introduced, that is, the device was approved again.
void refuse_removed_members(const std::vector<sync_protocol::SignedGrant>& active,
                            const std::vector<sync_protocol::Rotation>& pinned);

// Seals `previous_keys` (the sync keys of the epoch before `rotation`) under the content key of
// `new_keys`, bound to the rotation's context: 208 hex digits for its "history". Both key texts are 128
// lowercase hex digits ("Invalid hex field"); "Cannot wrap key history" when encryption fails.
SecretString wrap(std::string_view new_keys, std::string_view previous_keys,
                  const sync_protocol::Rotation& rotation);

// Opens the rotation's "history" with the sync keys of its epoch: the previous epoch's sync keys, whose
// authorization half must belong to `root_public_key`. "Invalid hex field", "Key history authentication
// failed" or "Key history authorization mismatch".
SecretString unwrap(std::string_view keys, const sync_protocol::Rotation& rotation,
                    std::string_view root_public_key);

// The key epoch this device holds keys for (the state's "epoch"; it follows the pinned rotations once
// rotation_keys has run).
inline std::uint64_t current_epoch(const state::State& state) noexcept {
    return state.epoch;
}

// The key epoch in force for a journal revision: the epoch of the last pinned rotation whose base revision
// lies below `revision`, or 1 when none does. A rotation made at revision b governs the revisions after b.
std::uint64_t epoch_at(const state::State& state, std::uint64_t revision) noexcept;

// The sync keys of `epoch` as 128 hex digits, walked back from the state's current keys through the pinned
// rotations' key histories. "Unknown snapshot key epoch" for epoch 0 or one above the state's; the
// unwrap errors pass through.
SecretString keys_at(const state::State& state, std::uint64_t epoch);

// The first 32 bytes of sync keys (128 hex digits): the content key snapshots of that epoch are encrypted
// under. "Invalid hex field".
SecretBytes content_key(std::string_view keys);

// The rotation this device prepared and the service has not accepted yet, or null. Every flow that
// publishes anything must call Client::finish_rotation first while one is pending.
inline const state::PendingRotation* pending(const state::State& state) noexcept {
    return state.pending_rotation ? &*state.pending_rotation : nullptr;
}

} // namespace tolvane::sync_client::rotation
