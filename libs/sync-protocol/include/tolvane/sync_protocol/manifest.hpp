#pragma once

#include "tolvane/common/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::sync_protocol {

// Describes one commit's encrypted snapshot object.
struct Manifest {
    std::string vault_id;            // "vaultId", identifier
    std::string device_id;           // "deviceId", identifier
    std::string grant_id;            // "grantId", identifier
    std::string commit_id;           // "commitId", identifier
    std::uint64_t base_revision = 0; // "baseRevision", at most 9223372036854775806
    std::string parent_commit_id;    // "parentCommitId", empty exactly when baseRevision is 0
    std::uint64_t epoch = 0;         // "epoch", 1 to 32
    std::string object_id;           // "objectId", SHA-256 of the encrypted object, 64 hex

    // The commit's scope, the associated data of the snapshot encryption; "Invalid manifest scope".
    std::string context() const;
    // What the device signing key signs; "Invalid snapshot digest" is checked before the scope.
    std::string transcript() const;

    std::string to_json() const;
    void write(json::Writer& out) const;
    static Manifest from_json(const json::Value& value);
    static Manifest parse(std::string_view text);

    bool operator==(const Manifest&) const = default;
};

struct SignedManifest {
    Manifest manifest;     // "manifest"
    std::string signature; // "signature", by the device signing key over Manifest::transcript, 128 hex

    // The compact JSON bytes are the commit's signed envelope.
    std::string to_json() const;
    void write(json::Writer& out) const;
    static SignedManifest from_json(const json::Value& value);
    static SignedManifest parse(std::string_view text);

    bool operator==(const SignedManifest&) const = default;
};

} // namespace tolvane::sync_protocol
