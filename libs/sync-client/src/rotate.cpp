// Preparing a key rotation on the user's request: new sync keys for the next epoch, sealed to every device
// that stays, signed twice, saved before anything is sent, then published by finish_rotation.
#include "flow.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/sync_client/client.hpp"
#include "tolvane/sync_client/rotation.hpp"
#include "tolvane/sync_protocol/key_transfer.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <algorithm>

namespace tolvane::sync_client::client {

namespace protocol = tolvane::sync_protocol;
using boost::asio::awaitable;
using protocol::Rotation;
using protocol::SignedGrant;

namespace {

constexpr const char* kRemoveAnother = "Remove a different device from a remaining trusted device";
// The stage a sync cycle ends with when its commit was refused as stale: the journal moved on under it.
constexpr const char* kBehindHead = "Remote changes arrived; sync again to merge";

using SyncKeys = protocol::SecretArray<protocol::kSyncKeysSize>;

std::span<const unsigned char, protocol::kKeySize> authorization_half(const SyncKeys& keys) {
    return std::span<const unsigned char, protocol::kKeySize>(keys.data() + protocol::kKeySize,
                                                              protocol::kKeySize);
}

// The next epoch's keys: a fresh content key beside the unchanged vault authorization secret.
SyncKeys next_keys(const SyncKeys& current) {
    const auto content = protocol::random<protocol::kKeySize>();
    SyncKeys next;
    std::copy(content.data(), content.data() + protocol::kKeySize, next.data());
    std::copy(current.data() + protocol::kKeySize, current.data() + protocol::kSyncKeysSize,
              next.data() + protocol::kKeySize);
    return next;
}

void check_removal(const state::State& s, const rotation::Inventory& inventory, const std::string& device) {
    if (!protocol::valid_hex(device, 16) || device == s.device_id)
        throw Error(kRemoveAnother);
    const bool active =
        std::any_of(inventory.active.begin(), inventory.active.end(),
                    [&](const SignedGrant& g) { return g.grant.enrollment.device_id == device; });
    if (!active)
        throw Error("Device is not active");
}

// An active device's grant re-issued for `epoch`: same id and enrollment, the new keys sealed to it and
// signed with the vault authorization secret. The grant as served is verified first.
SignedGrant reissue(const SignedGrant& active, const state::State& s, std::uint64_t epoch,
                    const SyncKeys& keys) {
    active.verify(s.root_public_key);
    SignedGrant recipient;
    recipient.grant = active.grant;
    recipient.grant.epoch = epoch;
    recipient.grant.envelope = protocol::seal_keys(recipient.grant, keys.span());
    recipient.signature = protocol::sign(authorization_half(keys), recipient.grant.transcript());
    recipient.root_public_key = s.root_public_key;
    return recipient;
}

Rotation prepare(const state::State& s, const rotation::Inventory& inventory,
                 const std::optional<std::string>& remove_device, const SyncKeys& current,
                 const SyncKeys& next) {
    Rotation r;
    r.request_id = new_id();
    r.vault_id = s.vault_id;
    r.epoch = s.epoch + 1;
    r.remove_device = remove_device;
    r.base_revision = s.revision;
    r.parent_commit_id = s.head_commit_id;
    r.previous_digest = s.rotations.empty() ? std::string() : s.rotations.back().digest();
    r.signer_grant_id = s.grant->grant.grant_id;
    for (const SignedGrant& active : inventory.active)
        if (!remove_device || active.grant.enrollment.device_id != *remove_device)
            r.recipients.push_back(reissue(active, s, r.epoch, next));
    std::stable_sort(
        r.recipients.begin(), r.recipients.end(),
        [](const SignedGrant& a, const SignedGrant& b) { return a.grant.grant_id < b.grant.grant_id; });

    const SecretString next_hex = flow::secret_hex(next.span());
    const SecretString current_hex = flow::secret_hex(current.span());
    r.history = std::string(rotation::wrap(next_hex.view(), current_hex.view(), r).view());
    const std::string transcript = r.transcript();
    r.root_signature = protocol::sign(authorization_half(current), transcript);
    const auto signing = protocol::decode<protocol::kKeySize>(s.signing_secret.view());
    r.device_signature = protocol::sign(signing.span(), transcript);
    return r;
}

} // namespace

awaitable<void> Client::rotate(const Save& save, const vault::records::VaultData& document,
                               std::optional<std::string> remove_device) {
    usable();
    {
        const SecretString token = co_await authenticated(save);
        co_await bind(SecretString(token.view()));
        if (state_.pending_rotation) {
            // A retry publishes the saved rotation unchanged; only its removal choice is compared.
            if (state_.pending_rotation->request.remove_device != remove_device)
                throw Error("Finish the pending key rotation with its original device-removal choice first");
            co_await finish_rotation(save, SecretString(token.view()));
            co_return;
        }
    }

    // A rotation is always cut over on a freshly synchronized journal position.
    co_await sync_once(save, document);
    if (state_.conflict || state_.outbox)
        throw Error("Finish pending sync conflicts before rotating keys");
    // A commit refused as stale leaves this device behind the head, where a rotation can only be refused.
    if (state_.stage == kBehindHead)
        throw Error(kBehindHead);
    if (state_.epoch >= state::kMaxEpoch)
        throw Error(
            "Encryption epoch limit reached; migrate to a new sync vault before removing another device");
    // The cycle may have refreshed the session: use the token it left.
    const SecretString token(tokens().access_token.view());
    const rotation::Inventory inventory = co_await this->inventory(SecretString(token.view()));
    if (!state_.grant)
        throw Error("Approve this device first");
    // Refused rather than left out: a quietly shortened recipient list would be stale against the
    // service's list on every later attempt.
    rotation::refuse_removed_members(inventory.active, state_.rotations);
    if (remove_device)
        check_removal(state_, inventory, *remove_device);

    {
        const auto current = protocol::decode<protocol::kSyncKeysSize>(state_.keys.view());
        const SyncKeys next = next_keys(current);
        Rotation prepared = prepare(state_, inventory, remove_device, current, next);
        // Saved before it is sent: from here on every attempt publishes this very rotation.
        state_.pending_rotation = state::PendingRotation{std::move(prepared), flow::secret_hex(next.span())};
    }
    checkpoint(save);
    co_await finish_rotation(save, SecretString(token.view()));
}

} // namespace tolvane::sync_client::client
