#pragma once

#include <array>
#include <string_view>
#include <utility>

// Domain-separation labels of the sync protocol. Every device and the sync service's test double must use
// exactly these bytes, and data already synced is bound to them: never change a value; a new format gets a
// new version suffix. tags.json beside this header carries the same table for programs outside C++; a test
// keeps the two identical.
namespace tolvane::sync_protocol::tags {

inline constexpr std::string_view kEnrollment = "tolvane-sync/enrollment/v1";
inline constexpr std::string_view kKeyTransferInfo = "tolvane-sync/key-transfer/v1";
inline constexpr std::string_view kGrantContext = "tolvane-sync/grant-context/v1";
inline constexpr std::string_view kGrant = "tolvane-sync/grant/v1";
inline constexpr std::string_view kBootstrap = "tolvane-sync/bootstrap/v1";
inline constexpr std::string_view kSnapshotContext = "tolvane-sync/snapshot-context/v1";
inline constexpr std::string_view kSnapshot = "tolvane-sync/snapshot/v1";
inline constexpr std::string_view kDeviceProof = "tolvane-sync/device-proof/v1";
inline constexpr std::string_view kRotationContext = "tolvane-sync/rotation-context/v1";
inline constexpr std::string_view kRotation = "tolvane-sync/rotation/v1";
inline constexpr std::string_view kRotationDigest = "tolvane-sync/rotation-digest/v1";

// The role every device grant carries inside its context.
inline constexpr std::string_view kOwnerRole = "OWNER";

// Every label by the name tags.json gives it.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kAll{{
    {"enrollment", kEnrollment},
    {"keyTransferInfo", kKeyTransferInfo},
    {"grantContext", kGrantContext},
    {"grant", kGrant},
    {"bootstrap", kBootstrap},
    {"snapshotContext", kSnapshotContext},
    {"snapshot", kSnapshot},
    {"deviceProof", kDeviceProof},
    {"rotationContext", kRotationContext},
    {"rotation", kRotation},
    {"rotationDigest", kRotationDigest},
}};

} // namespace tolvane::sync_protocol::tags
