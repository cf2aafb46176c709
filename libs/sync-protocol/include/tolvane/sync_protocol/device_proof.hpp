#pragma once

#include "tolvane/common/json.hpp"

#include <string>
#include <string_view>

namespace tolvane::sync_protocol {

// The sync service's device challenge; the device signs its transcript to bind a service session to itself.
struct DeviceProof {
    std::string challenge_id;       // "challengeId", identifier
    std::string nonce;              // "nonce", 64 hex
    std::string account_id;         // "accountId", identifier
    std::string session_id;         // "sessionId", identifier
    std::string vault_id;           // "vaultId", identifier
    std::string device_id;          // "deviceId", identifier
    std::string grant_id;           // "grantId", identifier
    std::string signing_public_key; // "signingPublicKey", 64 hex

    // "Invalid proof fields" when any field breaks its form.
    std::string transcript() const;

    // Strict reader (the device never writes this record).
    static DeviceProof from_json(const json::Value& value);
    static DeviceProof parse(std::string_view text);

    bool operator==(const DeviceProof&) const = default;
};

} // namespace tolvane::sync_protocol
