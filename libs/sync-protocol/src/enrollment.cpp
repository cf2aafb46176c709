/*
 * Converts an enrollment between JSON and its record, and derives from the record the transcript
 * and the fingerprint hashed from it. Writing goes through the field list in the schema, which the
 * page record shares, while reading names its keys separately. Values are copied in unchecked, and
 * transcript is where their form is tested, so digest throws on the same bad fields.
 */
#include "tolvane/sync_protocol/enrollment.hpp"

#include "compact.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/tags.hpp"

namespace tolvane::sync_protocol {

std::string Enrollment::transcript() const {
    // Requiring a positive expiry refuses the default 0 and keeps the cast to unsigned below from
    // turning a negative time into a huge one.
    bool valid = valid_hex(request_id, kIdentifierSize) && valid_hex(account_id, kIdentifierSize) &&
                 valid_hex(vault_id, kIdentifierSize) && valid_hex(device_id, kIdentifierSize) &&
                 valid_hex(signing_public_key, kKeySize) && valid_hex(exchange_public_key, kKeySize) &&
                 expires_at > 0;
    if (!valid)
        throw Error("Invalid enrollment fields");
    // The transcript holds only strings, so an expiry of 1700000000 enters as the text
    // "1700000000", not as a JSON number.
    std::string expiry = decimal(static_cast<std::uint64_t>(expires_at));
    return array({tags::kEnrollment, request_id, account_id, vault_id, device_id, signing_public_key,
                  exchange_public_key, expiry});
}

std::string Enrollment::digest() const {
    // The qualifier is needed because this member hides the namespace's digest function inside the
    // class.
    return sync_protocol::digest(transcript());
}

namespace {

struct EnrollmentSchema {
    static constexpr auto shape(std::type_identity<Enrollment>) {
        using json::Field;
        // These keys must match the ones from_json accepts, which refuses unknown and missing
        // keys; otherwise a written record would not read back.
        return json::shape("struct Enrollment", Field{"requestId", &Enrollment::request_id},
                           Field{"accountId", &Enrollment::account_id},
                           Field{"vaultId", &Enrollment::vault_id}, Field{"deviceId", &Enrollment::device_id},
                           Field{"signingPublicKey", &Enrollment::signing_public_key},
                           Field{"exchangePublicKey", &Enrollment::exchange_public_key},
                           Field{"expiresAt", &Enrollment::expires_at});
    }
    // The page lists them as requests awaiting a trusted device's approval.
    static constexpr std::string_view page_name(std::type_identity<Enrollment>) {
        return "PendingEnrollment";
    }
};

} // namespace

void Enrollment::write(json::Writer& out) const {
    json::write_record<EnrollmentSchema>(out, *this);
}

json::PageRecord page_record(std::type_identity<Enrollment>) {
    return json::PageRecord::of<EnrollmentSchema, Enrollment>();
}

std::string Enrollment::to_json() const {
    return compact_json(*this);
}

Enrollment Enrollment::from_json(const json::Value& value) {
    json::ObjectReader in(value, "Enrollment",
                          {"requestId", "accountId", "vaultId", "deviceId", "signingPublicKey",
                           "exchangePublicKey", "expiresAt"});
    // Order must follow the struct's declaration; the first six members are strings, so the
    // compiler would not catch a swap.
    return Enrollment{in.string("requestId"), in.string("accountId"),        in.string("vaultId"),
                      in.string("deviceId"),  in.string("signingPublicKey"), in.string("exchangePublicKey"),
                      in.i64("expiresAt")};
}

Enrollment Enrollment::parse(std::string_view text) {
    return from_json(json::parse(text));
}

} // namespace tolvane::sync_protocol
