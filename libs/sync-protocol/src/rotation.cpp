/*
 * Checks key rotations, builds the strings they are signed over and converts them to and from
 * JSON. transcript() combines the context, one digest for each recipient grant and the history,
 * and leaves out both signatures; digest() covers the transcript together with the signatures.
 * verify() needs the signer's own grant from the caller and accepts the rotation only if the root
 * key and the signer's device key both signed the same transcript. Parsing checks none of these
 * rules.
 */
#include "tolvane/sync_protocol/rotation.hpp"

#include "compact.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/tags.hpp"

namespace tolvane::sync_protocol {
namespace {

// Rotations start at epoch 2, so the first one has no previous rotation to refer to.
constexpr std::uint64_t kFirstRotationEpoch = 2;
constexpr std::uint64_t kMaxEpoch = 32;
constexpr std::uint64_t kRevisionLimit = 9223372036854775807ULL; // base revisions stay below it

bool valid_context_fields(const Rotation& r) {
    if (!valid_hex(r.request_id, kIdentifierSize) || !valid_hex(r.vault_id, kIdentifierSize))
        return false;
    // Absent is allowed, but a present value must be a full identifier. context() writes absent as
    // an empty string, so the two cases stay distinct.
    if (r.remove_device && !valid_hex(*r.remove_device, kIdentifierSize))
        return false;
    if (!valid_hex(r.signer_grant_id, kIdentifierSize))
        return false;
    if (r.epoch < kFirstRotationEpoch || r.epoch > kMaxEpoch || r.base_revision >= kRevisionLimit)
        return false;
    // The parent is empty exactly when the base revision is 0.
    bool parent_ok =
        r.base_revision == 0 ? r.parent_commit_id.empty() : valid_hex(r.parent_commit_id, kIdentifierSize);
    // The same pattern for the previous digest: empty at epoch 2, and lowercase hex of kKeySize
    // bytes from epoch 3 to 32.
    bool previous_ok =
        r.epoch == kFirstRotationEpoch ? r.previous_digest.empty() : valid_hex(r.previous_digest, kKeySize);
    return parent_ok && previous_ok;
}

// Digests of the recipients' grant transcripts, after checking their order (strictly ascending grantId,
// byte-wise) and scope (this rotation's epoch and vault).
std::vector<std::string> recipient_digests(const Rotation& r) {
    std::vector<std::string> digests;
    digests.reserve(r.recipients.size());
    // Starts empty, so the first recipient passes with any non-empty grant id. It views text
    // inside `r.recipients`, which stays unchanged during the loop.
    std::string_view previous;
    for (const SignedGrant& recipient : r.recipients) {
        const Grant& grant = recipient.grant;
        // The strict comparison also refuses duplicates: ids "a1", "b2" pass, while "a1", "a1" and
        // "b2", "a1" throw. Each set of recipients therefore has a single valid order and a single
        // transcript.
        if (!(std::string_view(grant.grant_id) > previous) || grant.epoch != r.epoch ||
            grant.enrollment.vault_id != r.vault_id)
            throw Error("Invalid rotation recipient order or scope");
        // grant.transcript() also checks the grant's own fields and envelope, so a malformed
        // recipient throws here.
        digests.push_back(digest(grant.transcript()));
        previous = grant.grant_id;
    }
    return digests;
}

} // namespace

std::string Rotation::context() const {
    if (!valid_context_fields(*this))
        throw Error("Invalid rotation context");
    std::string epoch_text = decimal(epoch);
    std::string revision_text = decimal(base_revision);
    return array({tags::kRotationContext, request_id, vault_id, epoch_text, remove_device.value_or(""),
                  revision_text, parent_commit_id, previous_digest, signer_grant_id});
}

std::string Rotation::transcript() const {
    // A rotation needs at least one recipient. The size is checked before any recipient is hashed.
    if (recipients.empty() || recipients.size() > kMaxRotationRecipients ||
        !valid_hex(history, kRotationHistorySize))
        throw Error("Invalid rotation payload");
    // The digests become a JSON array of their own, nested as one string element, so their number
    // cannot blur into the fields around them.
    std::string digests_json = array(recipient_digests(*this));
    std::string context_hex = hex::encode(context());
    return array({tags::kRotation, context_hex, digests_json, history});
}

std::string Rotation::digest() const {
    std::string transcript_hex = hex::encode(transcript());
    // Qualified because the member digest() hides the free function. The signatures go in as they
    // stand, so they should be verified before the result is relied on.
    return sync_protocol::digest(
        array({tags::kRotationDigest, transcript_hex, root_signature, device_signature}));
}

void Rotation::verify(std::string_view root_public_key, const SignedGrant& signer) const {
    // The signer's grant must be proven by the root key first, since its signing key is used below
    // to check the device signature.
    signer.verify(root_public_key);
    const Grant& signer_grant = signer.grant;
    // The signer must hold a grant from an earlier epoch: for a rotation to epoch 5, a grant of
    // epoch 4 or lower passes and one of epoch 5 does not.
    if (signer_grant.grant_id != signer_grant_id || signer_grant.enrollment.vault_id != vault_id ||
        signer_grant.epoch >= epoch)
        throw Error("Invalid rotation signer");
    // Each recipient grant needs its own valid root signature, because the transcript holds only
    // digests of the grants and not their signatures.
    for (const SignedGrant& recipient : recipients)
        recipient.verify(root_public_key);
    std::string signed_bytes = transcript();
    // Both signatures cover the same bytes; one from the root key or the device key alone is not
    // enough.
    sync_protocol::verify(root_public_key, signed_bytes, root_signature);
    sync_protocol::verify(signer_grant.enrollment.signing_public_key, signed_bytes, device_signature);
}

void Rotation::write(json::Writer& out) const {
    out.begin_object();
    out.key("requestId").string(request_id);
    out.key("vaultId").string(vault_id);
    out.key("epoch").unsigned_int(epoch);
    out.key("removeDevice").optional_string(remove_device);
    out.key("baseRevision").unsigned_int(base_revision);
    out.key("parentCommitId").string(parent_commit_id);
    out.key("previousDigest").string(previous_digest);
    out.key("signerGrantId").string(signer_grant_id);
    out.key("recipients").begin_array();
    for (const SignedGrant& recipient : recipients)
        recipient.write(out);
    out.end_array();
    out.key("history").string(history);
    out.key("rootSignature").string(root_signature);
    out.key("deviceSignature").string(device_signature);
    out.end_object();
}

std::string Rotation::to_json() const {
    return compact_json(*this);
}

Rotation Rotation::from_json(const json::Value& value) {
    json::ObjectReader in(value, "Rotation",
                          {"requestId", "vaultId", "epoch", "removeDevice", "baseRevision", "parentCommitId",
                           "previousDigest", "signerGrantId", "recipients", "history", "rootSignature",
                           "deviceSignature"});
    Rotation r;
    r.request_id = in.string("requestId");
    r.vault_id = in.string("vaultId");
    r.epoch = in.u64("epoch");
    r.remove_device = in.optional_string("removeDevice");
    r.base_revision = in.u64("baseRevision");
    r.parent_commit_id = in.string("parentCommitId");
    r.previous_digest = in.string("previousDigest");
    r.signer_grant_id = in.string("signerGrantId");
    // The number of recipients is not limited while reading; transcript() enforces the maximum.
    for (const json::Value& item : json::read_array(in.required("recipients")))
        r.recipients.push_back(SignedGrant::from_json(item));
    r.history = in.string("history");
    r.root_signature = in.string("rootSignature");
    r.device_signature = in.string("deviceSignature");
    return r;
}

Rotation Rotation::parse(std::string_view text) {
    return from_json(json::parse(text));
}

} // namespace tolvane::sync_protocol
