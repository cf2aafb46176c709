#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/sync_protocol/grant.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sync_protocol {

inline constexpr std::size_t kMaxRotationRecipients = 32;
inline constexpr std::size_t kRotationHistorySize = 104; // 24-byte nonce, 64 sealed bytes, 16-byte tag

// One step of the content key to a new epoch, signed by the vault authorization key and by the device that
// prepared it, and chained to the rotation before it through `previousDigest`.
struct Rotation {
    std::string request_id;                   // "requestId", identifier
    std::string vault_id;                     // "vaultId", identifier
    std::uint64_t epoch = 0;                  // "epoch", 2 to 32
    std::optional<std::string> remove_device; // "removeDevice", identifier; absent or null when none
    std::uint64_t base_revision = 0;          // "baseRevision", below 9223372036854775807
    std::string parent_commit_id;             // "parentCommitId", empty exactly when baseRevision is 0
    std::string previous_digest;              // "previousDigest", empty exactly when epoch is 2, else 64 hex
    std::string signer_grant_id;              // "signerGrantId", identifier of the preparing device's grant
    std::vector<SignedGrant> recipients;      // "recipients", 1 to 32, grantIds strictly ascending
    std::string history;                      // "history", the previous sync keys sealed, 208 hex
    std::string root_signature;               // "rootSignature", 128 hex
    std::string device_signature;             // "deviceSignature", 128 hex

    // Associated data of the key history; "Invalid rotation context".
    std::string context() const;
    // What both signatures cover: "Invalid rotation payload", "Invalid rotation recipient order or
    // scope", a recipient grant's transcript error, or "Invalid rotation context".
    std::string transcript() const;
    // The chain link the next rotation carries as previousDigest; covers both signatures.
    std::string digest() const;
    // Checks the signer's grant, its identity, every recipient grant and both signatures, stopping at the
    // first failure ("Invalid rotation signer" or the error passed on).
    void verify(std::string_view root_public_key, const SignedGrant& signer) const;

    std::string to_json() const;
    void write(json::Writer& out) const;
    static Rotation from_json(const json::Value& value);
    static Rotation parse(std::string_view text);

    bool operator==(const Rotation&) const = default;
};

} // namespace tolvane::sync_protocol
