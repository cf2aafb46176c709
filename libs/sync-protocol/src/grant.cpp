/*
 * Builds the strings that grant signatures cover, and converts key envelopes, grants and signed
 * grants to and from JSON. The strings nest: transcript() carries context() as hex, and
 * bootstrap_transcript() carries a digest of transcript(). Hex lengths and the epoch range are
 * checked in those builders and not by from_json(), so a parsed grant can still be refused later.
 * SignedGrant::verify() goes through transcript(), so the field checks run before the signature
 * check.
 */
#include "tolvane/sync_protocol/grant.hpp"

#include "compact.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/tags.hpp"

#include <limits>

namespace tolvane::sync_protocol {
namespace {

// Epochs are unsigned here, but this bound keeps them within a signed 64-bit integer.
constexpr std::uint64_t kMaxGrantEpoch = std::numeric_limits<std::int64_t>::max();

} // namespace

// ---- KeyEnvelope ----

void KeyEnvelope::write(json::Writer& out) const {
    out.begin_object();
    out.key("encappedKey").string(encapped_key);
    out.key("ciphertext").string(ciphertext);
    out.end_object();
}

std::string KeyEnvelope::to_json() const {
    return compact_json(*this);
}

KeyEnvelope KeyEnvelope::from_json(const json::Value& value) {
    json::ObjectReader in(value, "KeyEnvelope", {"encappedKey", "ciphertext"});
    return KeyEnvelope{in.string("encappedKey"), in.string("ciphertext")};
}

KeyEnvelope KeyEnvelope::parse(std::string_view text) {
    return from_json(json::parse(text));
}

// ---- Grant ----

std::string Grant::context() const {
    if (!valid_hex(grant_id, kIdentifierSize) || epoch < 1 || epoch > kMaxGrantEpoch)
        throw Error("Invalid grant fields");
    std::string enrollment_digest = enrollment.digest();
    // The epoch goes in as decimal text, because the array holds strings only: epoch 7 becomes
    // "7".
    std::string epoch_text = decimal(epoch);
    return array({tags::kGrantContext, grant_id, enrollment_digest, tags::kOwnerRole, epoch_text});
}

std::string Grant::transcript() const {
    if (!valid_hex(envelope.encapped_key, kKeySize) || !valid_hex(envelope.ciphertext, kSealedKeysSize))
        throw Error("Invalid key envelope");
    std::string context_hex = hex::encode(context());
    return array({tags::kGrant, context_hex, envelope.encapped_key, envelope.ciphertext});
}

std::string Grant::bootstrap_transcript(std::string_view root_public_key, std::string_view signature) const {
    if (!valid_hex(root_public_key, kKeySize) || !valid_hex(signature, kSignatureSize))
        throw Error("Invalid bootstrap fields");
    // The grant enters as a digest of its transcript, so the envelope is covered too. Only the
    // form of the key and signature is checked here.
    std::string grant_digest = digest(transcript());
    return array({tags::kBootstrap, root_public_key, grant_digest, signature});
}

void Grant::write(json::Writer& out) const {
    out.begin_object();
    out.key("grantId").string(grant_id);
    // key() must be followed at once by its value, which the nested write() supplies.
    out.key("enrollment");
    enrollment.write(out);
    out.key("epoch").unsigned_int(epoch);
    out.key("envelope");
    envelope.write(out);
    out.end_object();
}

std::string Grant::to_json() const {
    return compact_json(*this);
}

Grant Grant::from_json(const json::Value& value) {
    json::ObjectReader in(value, "Grant", {"grantId", "enrollment", "epoch", "envelope"});
    return Grant{in.string("grantId"), Enrollment::from_json(in.required("enrollment")), in.u64("epoch"),
                 KeyEnvelope::from_json(in.required("envelope"))};
}

Grant Grant::parse(std::string_view text) {
    return from_json(json::parse(text));
}

// ---- SignedGrant ----

void SignedGrant::verify(std::string_view expected_root_public_key) const {
    // An exact text comparison, so a grant that names another root key gets its own error before
    // any signature work.
    if (root_public_key != expected_root_public_key)
        throw Error("Vault authorization key changed");
    std::string signed_bytes = grant.transcript();
    // Qualified because the member verify() hides the free function of that name.
    sync_protocol::verify(expected_root_public_key, signed_bytes, signature);
}

void SignedGrant::write(json::Writer& out) const {
    out.begin_object();
    out.key("grant");
    grant.write(out);
    out.key("rootPublicKey").string(root_public_key);
    out.key("signature").string(signature);
    out.end_object();
}

std::string SignedGrant::to_json() const {
    return compact_json(*this);
}

SignedGrant SignedGrant::from_json(const json::Value& value) {
    json::ObjectReader in(value, "SignedGrant", {"grant", "rootPublicKey", "signature"});
    return SignedGrant{Grant::from_json(in.required("grant")), in.string("rootPublicKey"),
                       in.string("signature")};
}

SignedGrant SignedGrant::parse(std::string_view text) {
    return from_json(json::parse(text));
}

} // namespace tolvane::sync_protocol
