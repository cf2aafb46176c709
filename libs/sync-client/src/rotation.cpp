/*
 * Moves a vault from one encryption epoch to the next and proves that the service's account of
 * those moves fits what this device has pinned. Epochs count from 1 and rise by one with each
 * rotation, so a history of n rotations means epoch n + 1. A rotation carries the previous keys
 * sealed under the new ones, which lets the holder of the newest keys walk back link by link.
 * finish_rotation sends a saved pending rotation and then relies on rotation_keys, which fetches,
 * checks and installs the result. Keys, epoch and pinned rotations change only there, after the
 * checks have passed.
 */
#include "tolvane/sync_client/rotation.hpp"

#include "flow.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/sync_client/client.hpp"
#include "tolvane/sync_protocol/key_transfer.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <algorithm>
#include <sodium.h>

namespace tolvane::sync_client {

namespace protocol = tolvane::sync_protocol;
using boost::asio::awaitable;
using protocol::Rotation;
using protocol::SignedGrant;
using transport::Method;

namespace rotation {

namespace {

constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// A sealed history is the nonce, then ciphertext as long as the sync keys, then the tag. The
// offsets in wrap and unwrap depend on this sum.
static_assert(kNonceSize + protocol::kSyncKeysSize + crypto_aead_xchacha20poly1305_ietf_ABYTES ==
              protocol::kRotationHistorySize);

std::vector<SignedGrant> bounded_grants(const json::Value& list, std::size_t limit, const char* sentence) {
    const auto& items = json::read_array(list);
    // The count is compared before any grant is parsed, so an oversized list is turned away
    // without reading its items. A list of exactly `limit` items is accepted.
    if (items.size() > limit)
        throw Error(sentence);
    std::vector<SignedGrant> out;
    out.reserve(items.size());
    for (const auto& item : items)
        out.push_back(SignedGrant::from_json(item));
    return out;
}

} // namespace

Inventory Inventory::from_json(const json::Value& value) {
    if (!value.is_object())
        json::fail_invalid_type(value, "struct Inventory");
    // The reference handed back points into `value`, so it must not outlive it.
    auto member = [&](const char* key) -> const json::Value& {
        auto found = value.find(key);
        if (found == value.end())
            throw Error(std::string("missing field `") + key + "`");
        return *found;
    };
    Inventory inventory;
    inventory.active = bounded_grants(member("active"), kMaxActiveGrants, kInventoryLimitSentence);
    const auto& rotations = json::read_array(member("rotations"));
    if (rotations.size() > kMaxRotations)
        throw Error(kInventoryLimitSentence);
    for (const auto& item : rotations)
        inventory.rotations.push_back(Rotation::from_json(item));
    return inventory;
}

// Searches from the newest end, so a device removed twice yields its latest removal. The pointer
// refers to the caller's storage, and is null when the device was never removed.
const Rotation* last_removal(std::span<const Rotation> rotations, std::string_view device_id) noexcept {
    for (auto it = rotations.rbegin(); it != rotations.rend(); ++it)
        if (it->remove_device && *it->remove_device == device_id)
            return &*it;
    return nullptr;
}

void refuse_removed_members(const std::vector<SignedGrant>& active, const std::vector<Rotation>& pinned) {
    for (const SignedGrant& member : active) {
        const Rotation* removal = last_removal(pinned, member.grant.enrollment.device_id);
        // A grant from the removal's own epoch or later passes, because it came after the removal.
        // With a removal at epoch 3, a listed grant of epoch 2 is refused and one of epoch 3 is
        // accepted.
        if (removal && member.grant.epoch < removal->epoch)
            throw Error(kRemovedDeviceListed);
    }
}

// Seals the previous keys under the new ones and returns hex with the nonce in front, the layout
// unwrap reads. The rotation's context goes in as associated data, so unwrap must see the same
// context() or authentication fails. The cipher takes a 32-byte key, so only the first half of the
// new sync keys, the content key, does the sealing.
SecretString wrap(std::string_view new_keys, std::string_view previous_keys, const Rotation& rotation) {
    const auto next = protocol::decode<protocol::kSyncKeysSize>(new_keys);
    const auto previous = protocol::decode<protocol::kSyncKeysSize>(previous_keys);
    const auto nonce = protocol::random<kNonceSize>();
    const std::string context = rotation.context();
    SecretBytes sealed(protocol::kRotationHistorySize);
    std::copy(nonce.data(), nonce.data() + kNonceSize, sealed.data());
    unsigned long long written = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data() + kNonceSize, &written, previous.data(), previous.size(),
        reinterpret_cast<const unsigned char*>(context.data()), context.size(), nullptr, nonce.data(),
        next.data());
    // `written` counts the ciphertext and its tag but not the nonce copied in earlier, hence the
    // sum.
    if (rc != 0 || kNonceSize + written != sealed.size())
        throw Error("Cannot wrap key history");
    return flow::secret_hex(sealed);
}

// Takes one step back: opens the rotation's history with the keys of its epoch and returns the
// keys of the epoch before. It throws both when the tag does not match and when the opened keys
// belong to a different vault authorization.
SecretString unwrap(std::string_view keys, const Rotation& rotation, std::string_view root_public_key) {
    const auto current = protocol::decode<protocol::kSyncKeysSize>(keys);
    const auto history = protocol::decode<protocol::kRotationHistorySize>(rotation.history);
    const std::string context = rotation.context();
    protocol::SecretArray<protocol::kSyncKeysSize> previous;
    unsigned long long opened = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        previous.data(), &opened, nullptr, history.data() + kNonceSize, history.size() - kNonceSize,
        reinterpret_cast<const unsigned char*>(context.data()), context.size(), history.data(),
        current.data());
    if (rc != 0)
        throw Error("Key history authentication failed");
    // The second half of the sync keys is the authorization secret. Its public key has to equal
    // the vault's root key, so that secret stays the same across rotations while the content key
    // may change.
    std::span<const unsigned char, protocol::kKeySize> authorization(previous.data() + protocol::kKeySize,
                                                                     protocol::kKeySize);
    if (opened != previous.size() || protocol::public_key(authorization) != root_public_key)
        throw Error("Key history authorization mismatch");
    return flow::secret_hex(previous.span());
}

// A rotation governs the revisions after its base_revision, not the base itself. With epoch 2
// based on revision 5 and epoch 3 on revision 9, revision 5 gives epoch 1, revisions 6 to 9 give
// 2, and revision 10 gives 3.
std::uint64_t epoch_at(const state::State& state, std::uint64_t revision) noexcept {
    for (auto it = state.rotations.rbegin(); it != state.rotations.rend(); ++it)
        if (it->base_revision < revision)
            return it->epoch;
    return 1;
}

// Walks back from the current keys to those of an older epoch. From epoch 4 down to 2, the
// rotation of epoch 4 opens the keys of 3, and the rotation of epoch 3 opens the keys of 2. Asking
// for the current epoch returns a copy without opening anything.
SecretString keys_at(const state::State& state, std::uint64_t epoch) {
    constexpr const char* kUnknown = "Unknown snapshot key epoch";
    if (epoch == 0 || epoch > state.epoch)
        throw Error(kUnknown);
    SecretString keys(state.keys.view());
    // Each step back must open exactly the epoch below the keys in hand; without the pinned rotation that
    // leads there (a device granted at a later epoch before its first pull) the epoch is unknown, not the
    // newer keys mistaken for older ones.
    std::uint64_t held = state.epoch;
    for (auto it = state.rotations.rbegin(); it != state.rotations.rend() && held > epoch; ++it) {
        if (it->epoch > held)
            continue;
        if (it->epoch != held)
            throw Error(kUnknown);
        keys = unwrap(keys.view(), *it, state.root_public_key);
        --held;
    }
    // The pinned rotations ran out before the wanted epoch was reached.
    if (held != epoch)
        throw Error(kUnknown);
    return keys;
}

// Returns the first half of the sync keys; the second half is the authorization secret and is left
// out.
SecretBytes content_key(std::string_view keys) {
    const auto bytes = protocol::decode<protocol::kSyncKeysSize>(keys);
    return SecretBytes(bytes.data(), bytes.data() + protocol::kKeySize);
}

} // namespace rotation

namespace client {

namespace {

// The grant identity that a rotation recipient must keep: its id and its enrollment.
bool same_identity(const SignedGrant& a, const SignedGrant& b) {
    return a.grant.grant_id == b.grant.grant_id && a.grant.enrollment == b.grant.enrollment;
}

// Whether the inventory's membership (leaving out the device the rotation removes) is exactly the
// rotation's recipients, in order.
bool same_membership(const rotation::Inventory& inventory, const state::PendingRotation& pending) {
    // Holds pointers into the inventory, which outlives them here. The comparison is by position,
    // so the same devices listed in another order count as a different membership.
    std::vector<const SignedGrant*> members;
    for (const auto& active : inventory.active)
        if (!pending.request.remove_device ||
            active.grant.enrollment.device_id != *pending.request.remove_device)
            members.push_back(&active);
    const auto& recipients = pending.request.recipients;
    if (members.size() != recipients.size())
        return false;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (!same_identity(*members[i], recipients[i]))
            return false;
    return true;
}

// Wipes the keys before the optional is emptied, and does nothing when no rotation is pending.
void drop_pending_rotation(state::State& state) {
    if (state.pending_rotation)
        state.pending_rotation->keys.wipe();
    state.pending_rotation.reset();
}

} // namespace

namespace {

// The inventory's own limits keep their sentence; any other reading failure is the transport's.
rotation::Inventory read_inventory(const json::Value& reply) {
    try {
        return rotation::Inventory::from_json(reply);
    } catch (const Error& e) {
        if (e.sentence() == rotation::kInventoryLimitSentence)
            throw;
    }
    // Reached only when the handler let a different Error fall through; a successful read has
    // already returned.
    throw Error("Invalid sync response");
}

} // namespace

awaitable<rotation::Inventory> Client::inventory(SecretString access_token) {
    const auto reply = co_await transport_.json<json::Value>(
        Method::Get, flow::vault_route(state_.vault_id, "key-rotations"), std::move(access_token));
    co_return read_inventory(reply);
}

// Can be called again after an interruption. The pending rotation stays saved until its result is
// installed, and its request id tells whether the service already took it.
awaitable<void> Client::finish_rotation(const Save& save, SecretString access_token) {
    usable();
    if (!state_.pending_rotation)
        co_return;
    // Each request takes ownership of its token, so copies are passed until the last use, which
    // moves the original.
    const rotation::Inventory inventory = co_await this->inventory(SecretString(access_token.view()));
    // This reference points into the pending rotation, so it must not be used once
    // drop_pending_rotation has run.
    const Rotation& pending = state_.pending_rotation->request;
    const auto same_request =
        std::find_if(inventory.rotations.begin(), inventory.rotations.end(),
                     [&](const Rotation& r) { return r.request_id == pending.request_id; });
    if (same_request != inventory.rotations.end()) {
        // Accepted earlier and the reply lost: install it without posting again.
        if (!(*same_request == pending))
            throw Error("Rotation retry outcome changed");
    } else {
        // Kept pending: the rotation itself is sound, and goes out once the service lists the vault's
        // membership again as this device pinned it.
        rotation::refuse_removed_members(inventory.active, state_.rotations);
        const auto head = co_await transport_.json<transport::Data<protocol::Head>>(
            Method::Get, flow::vault_route(state_.vault_id, "head"), SecretString(access_token.view()));
        // The pending rotation must be exactly the next link and build on the current head. For
        // pending epoch 3 the service must list one rotation: 1 + 1 is below 3, while two listed
        // rotations give 3 and mean another device got there first. A head without a commit
        // compares as an empty parent id.
        const bool stale = inventory.rotations.size() + 1 >= pending.epoch ||
                           head.data.revision != pending.base_revision ||
                           head.data.commit_id.value_or("") != pending.parent_commit_id ||
                           !same_membership(inventory, *state_.pending_rotation);
        if (stale) {
            // The drop is saved before the newer keys are fetched, so a failure in that fetch does
            // not bring the outdated request back. The throw follows even when the fetch succeeds,
            // because the rotation that was asked for did not happen.
            drop_pending_rotation(state_);
            checkpoint(save);
            co_await rotation_keys(save, std::move(access_token));
            throw Error("Another device rotated keys; retry with the current encryption key");
        }
        co_await transport_.empty(Method::Post, flow::vault_route(state_.vault_id, "key-rotations"),
                                  SecretString(access_token.view()), transport::JsonBody(pending));
    }
    // Installs the keys through the same checks as any other device's rotation. If this fails
    // after the post, the request is still pending, and the next call finds it listed by id and
    // does not post it again.
    co_await rotation_keys(save, std::move(access_token));
    // Copied out before the drop, because the stage text still needs the removed device's id.
    const auto removed = state_.pending_rotation->request.remove_device;
    drop_pending_rotation(state_);
    state_.stage =
        removed ? "Encryption key rotated; device " + *removed + " removed" : "Encryption key rotated";
    checkpoint(save);
}

namespace {

// The vault's grants as the service lists them, each verified under the vault authorization key and
// scoped to this vault and account.
std::vector<SignedGrant> checked_grants(std::vector<SignedGrant> grants, const state::State& state) {
    // Bounds the list before any signature is verified. check_history later looks up signers and
    // recipients in this result, so it has to run first.
    if (grants.size() > rotation::kMaxVaultGrants)
        throw Error("Grant limit exceeded");
    for (const auto& grant : grants) {
        grant.verify(state.root_public_key);
        const auto& enrollment = grant.grant.enrollment;
        if (enrollment.vault_id != state.vault_id || enrollment.account_id != state.account_id)
            throw Error("Grant scope mismatch");
    }
    return grants;
}

// The pointer refers into `grants` and is null for an unknown id; the vector must stay unchanged
// while it is in use.
const SignedGrant* grant_with_id(const std::vector<SignedGrant>& grants, std::string_view grant_id) {
    for (const auto& grant : grants)
        if (grant.grant.grant_id == grant_id)
            return &grant;
    return nullptr;
}

// A recipient of a device that an earlier rotation removed must hold a grant approved since: one the vault's
// grants list at an epoch from that removal's up to before this rotation's. The removed device's old grant,
// re-issued here, has none, however genuinely it is signed.
void refuse_returning_devices(const Rotation& r, std::span<const Rotation> earlier,
                              const std::vector<SignedGrant>& grants) {
    for (const auto& recipient : r.recipients) {
        const Rotation* removal = rotation::last_removal(earlier, recipient.grant.enrollment.device_id);
        if (!removal)
            continue;
        // With a removal at epoch 3 and this rotation at epoch 5, a listed grant of epoch 3 or 4
        // counts as a new approval, while one of epoch 2 or 5 does not.
        const bool approved_since = std::any_of(grants.begin(), grants.end(), [&](const SignedGrant& g) {
            return g.grant.grant_id == recipient.grant.grant_id &&
                   g.grant.enrollment == recipient.grant.enrollment && g.grant.epoch >= removal->epoch &&
                   g.grant.epoch < r.epoch;
        });
        if (!approved_since)
            throw Error(rotation::kRemovedDeviceListed);
    }
}

// Checks the served rotation history link by link against the vault's grants and what this device pinned.
void check_history(const std::vector<Rotation>& rotations, const std::vector<SignedGrant>& grants,
                   const state::State& state) {
    // The service may add to the pinned history but not serve a shorter one.
    if (rotations.size() < state.rotations.size())
        throw Error("Encryption history rolled back");
    std::string previous_digest;
    std::uint64_t previous_base = 0;
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        const Rotation& r = rotations[i];
        // Index 0 must be epoch 2, since epoch 1 exists without a rotation. Every link names the
        // digest of the one before it, empty for the first. Base revisions may repeat but not
        // fall.
        if (r.epoch != i + 2 || r.vault_id != state.vault_id || r.previous_digest != previous_digest ||
            r.base_revision < previous_base)
            throw Error("Invalid encryption history sequence");
        const SignedGrant* signer = grant_with_id(grants, r.signer_grant_id);
        if (!signer)
            throw Error("Unknown rotation signer");
        r.verify(state.root_public_key, *signer);
        // A recipient must already be listed with the same enrollment, so a rotation cannot bring
        // in a device or swap an enrollment under a known grant id.
        for (const auto& recipient : r.recipients) {
            const SignedGrant* known = grant_with_id(grants, recipient.grant.grant_id);
            if (!known || !(known->grant.enrollment == recipient.grant.enrollment))
                throw Error("Rotation changed device identity");
        }
        // Positions this device has pinned must match it exactly; those beyond are new and face
        // the stricter tests below.
        if (i < state.rotations.size()) {
            if (!(r == state.rotations[i]))
                throw Error("Pinned encryption history changed");
        } else {
            // epoch_at picks keys by base revision, so a new rotation based below the current
            // revision would move revisions already taken to another epoch. At revision 7 a new
            // base of 6 is refused and 7 is allowed.
            if (r.base_revision < state.revision)
                throw Error("Rotation rewrote pinned history");
            refuse_returning_devices(r, std::span(rotations).first(i), grants);
        }
        // When the cutover falls on the very revision held here, its parent can be compared with
        // the known head commit. At other revisions there is no pinned commit to compare with.
        if (r.base_revision == state.revision && r.parent_commit_id != state.head_commit_id)
            throw Error("Encryption cutover changed the pinned parent");
        previous_digest = r.digest();
        previous_base = r.base_revision;
    }
}

// Whether this device, approved, is no recipient of `newest`: another device removed it.
bool excluded(const Rotation& newest, const state::State& state) {
    // Without a grant the answer is false, so rotation_keys goes on to newest_keys, which asks for
    // approval instead of reporting a removal.
    return state.grant &&
           std::none_of(newest.recipients.begin(), newest.recipients.end(), [&](const SignedGrant& g) {
               return g.grant.grant_id == state.grant->grant.grant_id;
           });
}

// The newest sync keys, opened from this device's recipient of the last rotation and proven to lead back
// through every rotation it has not installed to the keys it holds.
SecretString newest_keys(const std::vector<Rotation>& rotations, const state::State& state) {
    // `rotations` must not be empty. The caller ensures this by calling only when the vault's
    // epoch is above the device's, which is at least 1.
    if (!state.grant)
        throw Error("Approve this device first");
    const auto& recipients = rotations.back().recipients;
    const auto mine = std::find_if(recipients.begin(), recipients.end(), [&](const SignedGrant& g) {
        return g.grant.grant_id == state.grant->grant.grant_id;
    });
    if (mine == recipients.end())
        throw Error(rotation::kExcludedSentence);
    if (!(mine->grant.enrollment == state.grant->grant.enrollment))
        throw Error("Rotation changed this device identity");

    // The inner block ends the life of the raw key arrays as soon as the hex form exists.
    SecretString newest;
    {
        const auto exchange = protocol::decode<protocol::kKeySize>(state.exchange_secret.view());
        const auto opened = protocol::open_keys(*mine, state.root_public_key, exchange.span());
        protocol::SecretArray<protocol::kSyncKeysSize> joined;
        // Content key first, authorization secret second: the order that unwrap and content_key
        // split by.
        std::copy(opened.content_key.data(), opened.content_key.data() + protocol::kKeySize, joined.data());
        std::copy(opened.authorization_secret.data(), opened.authorization_secret.data() + protocol::kKeySize,
                  joined.data() + protocol::kKeySize);
        newest = flow::secret_hex(joined.span());
    }
    SecretString walked(newest.view());
    // Unwraps only the links above the held epoch. A device at epoch 2 facing epoch 4 opens the
    // links of 4 and 3 and must arrive at its own keys.
    for (auto it = rotations.rbegin(); it != rotations.rend() && it->epoch > state.epoch; ++it)
        walked = rotation::unwrap(walked.view(), *it, state.root_public_key);
    // The lengths are compared first because secure_equal is given a single length for both
    // buffers.
    const bool descends =
        walked.size() == state.keys.size() && secure_equal(walked.data(), state.keys.data(), walked.size());
    if (!descends)
        throw Error("Rotated key history does not match this device's pinned key");
    return newest;
}

} // namespace

// Fetches and checks first, derives the new keys next, and installs last, so a failed check leaves
// the pinned keys, epoch and rotations as they were.
awaitable<void> Client::rotation_keys(const Save& save, SecretString access_token) {
    usable();
    rotation::Inventory inventory = co_await this->inventory(SecretString(access_token.view()));
    auto listed = co_await transport_.json<transport::Data<std::vector<SignedGrant>>>(
        Method::Get, flow::vault_route(state_.vault_id, "device-grants"), std::move(access_token));
    const auto grants = checked_grants(std::move(listed.data), state_);
    check_history(inventory.rotations, grants, state_);

    const std::uint64_t vault_epoch = inventory.rotations.size() + 1;
    // check_history compares only the rotations pinned here. A device that holds epoch 3 with none
    // pinned would pass it with a single served link, which means epoch 2; this test stops that.
    if (vault_epoch < state_.epoch)
        throw Error("Encryption epoch rolled back");
    std::optional<SecretString> installed;
    if (vault_epoch > state_.epoch) {
        if (excluded(inventory.rotations.back(), state_)) {
            // The keys stay pinned; the stage tells the user what the removal means for this device.
            state_.stage = rotation::kRemovedStage;
            checkpoint(save);
            throw Error(rotation::kExcludedSentence);
        }
        installed = newest_keys(inventory.rotations, state_);
    }
    // A device already at the newest epoch may still lack the rotations leading there. It passes
    // this point with no new keys and pins the list.
    if (inventory.rotations == state_.rotations && vault_epoch == state_.epoch)
        co_return;
    if (installed) {
        state_.keys.wipe();
        state_.keys = std::move(*installed);
    }
    // Keys, epoch and rotations change together with no suspension between them, and one
    // checkpoint covers all three.
    state_.epoch = vault_epoch;
    state_.rotations = std::move(inventory.rotations);
    checkpoint(save);
}

} // namespace client

} // namespace tolvane::sync_client
