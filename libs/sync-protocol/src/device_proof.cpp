/*
 * Reads the service's device challenge from JSON and builds the text the device signs for it.
 * Reading checks keys and JSON types but not content, so a malformed identifier passes parse and
 * is first refused by transcript.
 */
#include "tolvane/sync_protocol/device_proof.hpp"

#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/tags.hpp"

namespace tolvane::sync_protocol {

std::string DeviceProof::transcript() const {
    bool valid = valid_hex(challenge_id, kIdentifierSize) && valid_hex(nonce, kKeySize) &&
                 valid_hex(account_id, kIdentifierSize) && valid_hex(session_id, kIdentifierSize) &&
                 valid_hex(vault_id, kIdentifierSize) && valid_hex(device_id, kIdentifierSize) &&
                 valid_hex(grant_id, kIdentifierSize) && valid_hex(signing_public_key, kKeySize);
    if (!valid)
        throw Error("Invalid proof fields");
    // The label comes first, so a signature over this text cannot stand for another record kind.
    // Element order is part of what is signed.
    return array({tags::kDeviceProof, challenge_id, nonce, account_id, session_id, vault_id, device_id,
                  grant_id, signing_public_key});
}

DeviceProof DeviceProof::from_json(const json::Value& value) {
    json::ObjectReader in(value, "DeviceProof",
                          {"challengeId", "nonce", "accountId", "sessionId", "vaultId", "deviceId", "grantId",
                           "signingPublicKey"});
    // Filled by position: all eight members are strings, so a swapped pair would still compile.
    return DeviceProof{in.string("challengeId"), in.string("nonce"),           in.string("accountId"),
                       in.string("sessionId"),   in.string("vaultId"),         in.string("deviceId"),
                       in.string("grantId"),     in.string("signingPublicKey")};
}

DeviceProof DeviceProof::parse(std::string_view text) {
    return from_json(json::parse(text));
}

} // namespace tolvane::sync_protocol
