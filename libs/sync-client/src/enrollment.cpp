// Enrollment and approval: how a device comes to hold a grant of the sync keys. The first device of a new
// sync vault grants itself; a joining device enrolls and waits until a trusted device, after the user
// compared the enrollment fingerprint on both, seals the keys to it.
#include "flow.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/sync_client/client.hpp"
#include "tolvane/sync_protocol/key_transfer.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <algorithm>

namespace tolvane::sync_client::client {

namespace protocol = tolvane::sync_protocol;
using boost::asio::awaitable;
using protocol::Enrollment;
using protocol::SignedGrant;
using transport::HttpFailure;
using transport::JsonBody;
using transport::Method;

namespace {

// Both limits are inclusive: pending() accepts a list of 16 enrollments and throws at 17, and
// reconcile_approval accepts 32 grants and throws at 33.
inline constexpr std::size_t kMaxPendingEnrollments = 16;
inline constexpr std::size_t kMaxGrants = 32;

using Grants = transport::Data<std::vector<SignedGrant>>;

const SignedGrant* grant_of_device(const std::vector<SignedGrant>& grants, std::string_view device_id) {
    for (const auto& grant : grants)
        if (grant.grant.enrollment.device_id == device_id)
            return &grant;
    return nullptr;
}

std::string signing_public_key(const state::State& state) {
    const auto secret = protocol::decode<protocol::kKeySize>(state.signing_secret.view());
    return protocol::public_key(secret.span());
}

} // namespace

Enrollment read_enrollment(std::string_view text) {
    try {
        return Enrollment::parse(text);
    } catch (const Error& fault) {
        throw Error(json::without_quoted_strings(fault.what()));
    }
}

// The steps build on each other: seal_keys is given the grant with its id, epoch and enrollment
// already filled in, and the transcript is signed once the envelope is in place. Each call draws a
// new id, so callers save the result and resend it instead of calling again.
SignedGrant Client::make_grant(const Enrollment& enrollment) const {
    const auto keys = protocol::decode<protocol::kSyncKeysSize>(state_.keys.view());
    SignedGrant signed_grant;
    auto& grant = signed_grant.grant;
    grant.grant_id = new_id();
    grant.epoch = state_.epoch;
    grant.enrollment = enrollment;
    grant.envelope = protocol::seal_keys(grant, keys.span());
    // The buffer holds the content key in its first kKeySize bytes and the authorization secret in
    // the next kKeySize, the layout install_grant writes. Only the second part signs.
    std::span<const unsigned char, protocol::kKeySize> authorization(keys.data() + protocol::kKeySize,
                                                                     protocol::kKeySize);
    signed_grant.signature = protocol::sign(authorization, grant.transcript());
    signed_grant.root_public_key = state_.root_public_key;
    return signed_grant;
}

// Decoding and opening run before the first write to state_, so a grant that cannot be opened
// leaves the old epoch, keys and grant in place. Epoch and keys must change together, since
// make_grant stamps state_.epoch on whatever state_.keys holds. Nothing is saved here: callers
// checkpoint afterwards.
void Client::install_grant(SignedGrant grant) {
    const auto exchange = protocol::decode<protocol::kKeySize>(state_.exchange_secret.view());
    const auto opened = protocol::open_keys(grant, state_.root_public_key, exchange.span());
    protocol::SecretArray<protocol::kSyncKeysSize> joined;
    std::copy(opened.content_key.data(), opened.content_key.data() + protocol::kKeySize, joined.data());
    std::copy(opened.authorization_secret.data(), opened.authorization_secret.data() + protocol::kKeySize,
              joined.data() + protocol::kKeySize);
    state_.epoch = grant.grant.epoch;
    state_.keys.wipe();
    state_.keys = flow::secret_hex(joined.span());
    state_.grant = std::move(grant);
}

// Can be run again after an interruption: each stage looks at what the saved state already holds
// and checkpoints what it adds. A device that holds keys publishes its own grant; one without them
// ends in obtain_grant, which throws until a trusted device has approved, and the next run
// continues from the saved enrollment.
awaitable<void> Client::enroll(const Save& save) {
    usable();
    const SecretString token = co_await authenticated(save);
    const std::int64_t now = flow::unix_now();
    const std::string grants_route = flow::vault_route(state_.vault_id, "device-grants");

    // An enrollment that lapsed before this device finished with it: either it was approved in time (its
    // grant is on the service) or it is dropped and a new one is made.
    const bool unfinished = !state_.grant || state_.bootstrap_pending;
    // The expiry second itself counts as lapsed: with expires_at 1000, now 999 carries on and now
    // 1000 enters here.
    if (state_.enrollment && now >= state_.enrollment->expires_at && unfinished) {
        std::vector<SignedGrant> grants;
        try {
            grants = (co_await transport_.json<Grants>(Method::Get, grants_route, SecretString(token.view())))
                         .data;
        } catch (const Error& e) {
            const auto failure = HttpFailure::find(e);
            // A 403 is read as no grant for this device: grants stays empty and the enrollment is
            // dropped below. Other failures are rethrown, since they must not discard an
            // enrollment that may have been granted.
            if (!failure || failure->status() != 403)
                throw;
        }
        const SignedGrant* found = grant_of_device(grants, state_.device_id);
        if (!found) {
            // The request id goes too, or the next block would resend the lapsed request under its
            // old id. The grant was built around the dropped enrollment; the keys stay, which
            // leads a first device back into the bootstrap branch to make another.
            state_.enrollment.reset();
            state_.enrollment_request_id.reset();
            state_.grant.reset();
            state_.bootstrap_pending = false;
        } else {
            if (!(found->grant.enrollment == *state_.enrollment))
                throw Error("Approved enrollment changed");
            if (state_.grant && !(*state_.grant == *found))
                throw Error("Bootstrap grant changed");
            install_grant(*found);
            state_.bootstrap_pending = false;
        }
        checkpoint(save);
    }

    if (!state_.enrollment) {
        if (!state_.enrollment_request_id) {
            // Saved before it is sent: after a lost reply the retry carries the same id.
            state_.enrollment_request_id = new_id();
            checkpoint(save);
        }
        const std::string own_key = signing_public_key(state_);
        json::Value request{{"exchangePublicKey", state_.exchange_public_key},
                            {"requestId", *state_.enrollment_request_id},
                            {"signingPublicKey", own_key}};
        const auto enrollment = co_await transport_.json<Enrollment>(
            Method::Post, flow::vault_route(state_.vault_id, "enrollments"), SecretString(token.view()),
            JsonBody(request));
        // The reply must match this device's ids and both of its public keys before it is stored,
        // because later grants are compared with the stored enrollment.
        if (enrollment.request_id != *state_.enrollment_request_id ||
            enrollment.account_id != state_.account_id || enrollment.device_id != state_.device_id ||
            enrollment.vault_id != state_.vault_id || enrollment.signing_public_key != own_key ||
            enrollment.exchange_public_key != state_.exchange_public_key)
            throw Error("Enrollment identity mismatch");
        state_.enrollment = enrollment;
        checkpoint(save);
    }

    // install_grant sets keys and grant together, so a joining device does not get here. Keys
    // without a grant mark a first device, including one whose bootstrap grant was just dropped
    // above.
    if (!state_.keys.empty() && !state_.grant) {
        // The first device: its own grant is saved before it is published, so an interrupted run
        // publishes the same grant again.
        state_.grant = make_grant(*state_.enrollment);
        state_.bootstrap_pending = true;
        checkpoint(save);
    }

    if (state_.bootstrap_pending) {
        if (!state_.grant)
            throw Error("Bootstrap journal missing");
        const SignedGrant& grant = *state_.grant;
        // The device's own key signs over the root key and the grant's signature. The inner scope
        // ends the decoded secret's life before the co_await, so it is not held while the request
        // is out.
        std::string proof;
        {
            const auto secret = protocol::decode<protocol::kKeySize>(state_.signing_secret.view());
            proof = protocol::sign(secret.span(),
                                   grant.grant.bootstrap_transcript(state_.root_public_key, grant.signature));
        }
        json::Value request{{"bootstrapProof", proof}, {"signedGrant", json::parse(grant.to_json())}};
        co_await transport_.empty(Method::Post, grants_route, SecretString(token.view()), JsonBody(request));
        state_.bootstrap_pending = false;
        checkpoint(save);
    }

    co_await obtain_grant(save, SecretString(token.view()));
    co_await bind(SecretString(token.view()));
    state_.stage = "Ready to sync";
    checkpoint(save);
}

// Does nothing if a grant is already held. Otherwise the grant found must carry exactly the
// enrollment saved here, not just this device's id.
awaitable<void> Client::obtain_grant(const Save& save, SecretString access_token) {
    if (state_.grant)
        co_return;
    const auto grants = co_await transport_.json<Grants>(
        Method::Get, flow::vault_route(state_.vault_id, "device-grants"), std::move(access_token));
    const SignedGrant* found = grant_of_device(grants.data, state_.device_id);
    if (!found)
        throw Error("Waiting for approval on your trusted device");
    if (!state_.enrollment)
        throw Error("Create an enrollment request first");
    if (!(found->grant.enrollment == *state_.enrollment))
        throw Error("Approved enrollment changed");
    install_grant(*found);
    checkpoint(save);
}

// Settles a saved approval whose outcome is unknown. An enrollment comes back only if the service
// holds the grant; nullopt covers nothing pending, a lapsed approval now dropped, and one still
// worth posting. approve tells the last case apart by looking at pending_approval afterwards.
awaitable<std::optional<Enrollment>> Client::reconcile_approval(const Save& save, SecretString access_token) {
    if (!state_.pending_approval)
        co_return std::nullopt;
    const auto grants = co_await transport_.json<Grants>(
        Method::Get, flow::vault_route(state_.vault_id, "device-grants"), std::move(access_token));
    if (grants.data.size() > kMaxGrants)
        throw Error("Grant limit exceeded");
    const SignedGrant& pending = *state_.pending_approval;
    const auto found = std::find_if(grants.data.begin(), grants.data.end(), [&](const SignedGrant& g) {
        return g.grant.grant_id == pending.grant.grant_id;
    });
    if (found != grants.data.end()) {
        found->verify(state_.root_public_key);
        if (!(*found == pending))
            throw Error("Pending approval outcome changed");
        // Copied first, because pending refers into state_.pending_approval, which the next line
        // empties.
        Enrollment confirmed = pending.grant.enrollment;
        state_.pending_approval.reset();
        checkpoint(save);
        co_return confirmed;
    }
    // Checked only after the search, so a grant that landed counts even if it has expired since. A
    // grant of epoch 3 is dropped once state_.epoch is 4; an unexpired one of epoch 4 stays for a
    // retry.
    const bool current =
        flow::unix_now() < pending.grant.enrollment.expires_at && pending.grant.epoch >= state_.epoch;
    if (!current) {
        // Lapsed, or made with keys a rotation has since replaced: the new device must enroll again.
        state_.pending_approval.reset();
        checkpoint(save);
    }
    co_return std::nullopt;
}

awaitable<void> Client::approve(const Save& save, Enrollment enrollment, std::string compared_digest) {
    // The fingerprint the user read off the new device, byte for byte: anything else could be another
    // device's request that happens to look alike.
    const std::string fingerprint = enrollment.digest();
    if (fingerprint != compared_digest || enrollment.account_id != state_.account_id ||
        enrollment.vault_id != state_.vault_id)
        throw Error("Compare the exact enrollment fingerprint on the new device");
    usable();
    const SecretString token = co_await authenticated(save);
    co_await bind(SecretString(token.view()));
    co_await rotation_keys(save, SecretString(token.view()));

    const auto confirmed = co_await reconcile_approval(save, SecretString(token.view()));
    // A confirmed grant for a different enrollment does not end the call: the pending slot is now
    // free and this approval goes on.
    if (confirmed && *confirmed == enrollment)
        co_return; // posted before and the reply lost: it landed
    // Placed after the reconciliation, so retrying an approval that landed succeeds even past the
    // expiry.
    if (flow::unix_now() >= enrollment.expires_at)
        throw Error("Enrollment expired; renew it on the new device");
    if (!state_.pending_approval) {
        // Saved before it is posted, so a retry posts this same grant rather than a second one.
        state_.pending_approval = make_grant(enrollment);
        checkpoint(save);
    } else if (!(state_.pending_approval->grant.enrollment == enrollment)) {
        // Only one approval is held at a time; overwriting it would lose the record needed to
        // settle the earlier one.
        throw Error("Finish the pending device approval first");
    }
    json::Value request{{"bootstrapProof", nullptr},
                        {"signedGrant", json::parse(state_.pending_approval->to_json())}};
    co_await transport_.empty(Method::Post, flow::vault_route(state_.vault_id, "device-grants"),
                              SecretString(token.view()), JsonBody(request));
    // If the post throws, the saved grant stays, and the next approve or pending call can find out
    // whether it arrived.
    state_.pending_approval.reset();
    checkpoint(save);
}

awaitable<std::vector<Enrollment>> Client::pending(const Save& save) {
    usable();
    const SecretString token = co_await authenticated(save);
    co_await bind(SecretString(token.view()));
    co_await reconcile_approval(save, SecretString(token.view()));
    auto listed = co_await transport_.json<transport::Data<std::vector<Enrollment>>>(
        Method::Get, flow::vault_route(state_.vault_id, "enrollments"), SecretString(token.view()));
    if (listed.data.size() > kMaxPendingEnrollments)
        throw Error("Too many enrollments");
    // One entry from another account or vault rejects the whole list. The transcript is built and
    // dropped, so if that throws for an entry, the error surfaces before the list is returned.
    for (const auto& enrollment : listed.data) {
        if (enrollment.account_id != state_.account_id || enrollment.vault_id != state_.vault_id)
            throw Error("Enrollment scope mismatch");
        (void)enrollment.transcript();
    }
    co_return std::move(listed.data);
}

} // namespace tolvane::sync_client::client
