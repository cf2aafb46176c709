#include "tolvane/sync_protocol/enrollment.hpp"

#include "compact.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/tags.hpp"

namespace tolvane::sync_protocol {

std::string Enrollment::transcript() const {
    bool valid = valid_hex(request_id, kIdentifierSize) && valid_hex(account_id, kIdentifierSize) &&
                 valid_hex(vault_id, kIdentifierSize) && valid_hex(device_id, kIdentifierSize) &&
                 valid_hex(signing_public_key, kKeySize) && valid_hex(exchange_public_key, kKeySize) &&
                 expires_at > 0;
    if (!valid)
        throw Error("Invalid enrollment fields");
    std::string expiry = decimal(static_cast<std::uint64_t>(expires_at));
    return array({tags::kEnrollment, request_id, account_id, vault_id, device_id, signing_public_key,
                  exchange_public_key, expiry});
}

std::string Enrollment::digest() const {
    return sync_protocol::digest(transcript());
}

void Enrollment::write(json::Writer& out) const {
    out.begin_object();
    out.key("requestId").string(request_id);
    out.key("accountId").string(account_id);
    out.key("vaultId").string(vault_id);
    out.key("deviceId").string(device_id);
    out.key("signingPublicKey").string(signing_public_key);
    out.key("exchangePublicKey").string(exchange_public_key);
    out.key("expiresAt").signed_int(expires_at);
    out.end_object();
}

std::string Enrollment::to_json() const {
    return compact_json(*this);
}

Enrollment Enrollment::from_json(const json::Value& value) {
    json::ObjectReader in(value, "Enrollment",
                          {"requestId", "accountId", "vaultId", "deviceId", "signingPublicKey",
                           "exchangePublicKey", "expiresAt"});
    return Enrollment{in.string("requestId"), in.string("accountId"),        in.string("vaultId"),
                      in.string("deviceId"),  in.string("signingPublicKey"), in.string("exchangePublicKey"),
                      in.i64("expiresAt")};
}

Enrollment Enrollment::parse(std::string_view text) {
    return from_json(json::parse(text));
}

} // namespace tolvane::sync_protocol
