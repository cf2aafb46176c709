/*
 * Builds the strings a snapshot manifest is signed over, and converts manifests to and from JSON.
 * context() checks the scope fields and joins them; transcript() adds the object id to the hex of
 * that context. from_json() makes none of these range and format checks, so a parsed manifest
 * counts as valid only once context() or transcript() has returned.
 */
#include "tolvane/sync_protocol/manifest.hpp"

#include "compact.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/tags.hpp"

namespace tolvane::sync_protocol {
namespace {

// One below the signed 64-bit maximum, so base_revision + 1 still fits in a signed 64-bit integer.
constexpr std::uint64_t kMaxBaseRevision = 9223372036854775806ULL;
constexpr std::uint64_t kMaxEpoch = 32;

// Revision 0 has no parent, so the text must be empty; from revision 1 on a full identifier is
// required. A parent at revision 0 is refused just like a missing one at revision 5.
bool valid_parent(std::uint64_t base_revision, const std::string& parent) {
    return base_revision == 0 ? parent.empty() : valid_hex(parent, kIdentifierSize);
}

} // namespace

std::string Manifest::context() const {
    bool valid = valid_hex(vault_id, kIdentifierSize) && valid_hex(device_id, kIdentifierSize) &&
                 valid_hex(grant_id, kIdentifierSize) && valid_hex(commit_id, kIdentifierSize) &&
                 base_revision <= kMaxBaseRevision && epoch >= 1 && epoch <= kMaxEpoch &&
                 valid_parent(base_revision, parent_commit_id);
    if (!valid)
        throw Error("Invalid manifest scope");
    std::string revision_text = decimal(base_revision);
    std::string epoch_text = decimal(epoch);
    // The position of each element is part of the signed bytes. An empty parent still takes its
    // slot, so the elements after it do not shift.
    return array({tags::kSnapshotContext, vault_id, device_id, grant_id, commit_id, revision_text,
                  parent_commit_id, epoch_text});
}

std::string Manifest::transcript() const {
    // The object id must be lowercase hex of kKeySize bytes, unlike the identifiers in the
    // context. It is checked first, so its error wins when the scope is bad too.
    if (!valid_hex(object_id, kKeySize))
        throw Error("Invalid snapshot digest");
    std::string context_hex = hex::encode(context());
    return array({tags::kSnapshot, context_hex, object_id});
}

void Manifest::write(json::Writer& out) const {
    out.begin_object();
    out.key("vaultId").string(vault_id);
    out.key("deviceId").string(device_id);
    out.key("grantId").string(grant_id);
    out.key("commitId").string(commit_id);
    out.key("baseRevision").unsigned_int(base_revision);
    out.key("parentCommitId").string(parent_commit_id);
    out.key("epoch").unsigned_int(epoch);
    out.key("objectId").string(object_id);
    out.end_object();
}

std::string Manifest::to_json() const {
    return compact_json(*this);
}

Manifest Manifest::from_json(const json::Value& value) {
    json::ObjectReader in(value, "Manifest",
                          {"vaultId", "deviceId", "grantId", "commitId", "baseRevision", "parentCommitId",
                           "epoch", "objectId"});
    // Braced initialization evaluates left to right, so with several bad fields the error is for
    // the first in this order.
    return Manifest{in.string("vaultId"),  in.string("deviceId"),  in.string("grantId"),
                    in.string("commitId"), in.u64("baseRevision"), in.string("parentCommitId"),
                    in.u64("epoch"),       in.string("objectId")};
}

Manifest Manifest::parse(std::string_view text) {
    return from_json(json::parse(text));
}

void SignedManifest::write(json::Writer& out) const {
    out.begin_object();
    out.key("manifest");
    manifest.write(out);
    out.key("signature").string(signature);
    out.end_object();
}

std::string SignedManifest::to_json() const {
    return compact_json(*this);
}

SignedManifest SignedManifest::from_json(const json::Value& value) {
    json::ObjectReader in(value, "SignedManifest", {"manifest", "signature"});
    // The signature is taken as plain text; reading a signed manifest verifies nothing.
    return SignedManifest{Manifest::from_json(in.required("manifest")), in.string("signature")};
}

SignedManifest SignedManifest::parse(std::string_view text) {
    return from_json(json::parse(text));
}

} // namespace tolvane::sync_protocol
