#include "tolvane/app/sync/sync.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json_fields.hpp"

#include <array>

namespace tolvane::app::sync {

namespace {

constexpr std::array<std::string_view, 2> kMethods{"TOTP", "RECOVERY_CODE"};
constexpr json::Words kVerificationMethod{"VerificationMethod", kMethods};

// The "action" argument of "sync_action": the one argument whose inner keys are snake_case. A form's keys
// are all checked before its fields are read in list order.
struct ActionSchema {
    using Kind = Action::Kind;

    static constexpr json::Reading reading(std::type_identity<Action>) { return {.keys_first = true}; }
    static constexpr auto tagged(std::type_identity<Action>) {
        using json::Field;
        using json::when;
        return json::tagged(
            "Action", "kind", &Action::kind,
            when(Kind::Password, "password", Field{"password", &Action::password}),
            when(Kind::Mfa, "mfa", Field{"method", &Action::method}.as_words(kVerificationMethod),
                 Field{"proof", &Action::proof}),
            when(Kind::Enroll, "enroll"), when(Kind::Sync, "sync"), when(Kind::Rotate, "rotate"),
            when(Kind::Automatic, "automatic", Field{"enabled", &Action::flag}),
            when(Kind::Refresh, "refresh"), when(Kind::Logout, "logout"),
            when(Kind::Pause, "pause", Field{"paused", &Action::flag}),
            when(Kind::Resolve, "resolve", Field{"index", &Action::index}, Field{"remote", &Action::remote},
                 Field{"expected_revision", &Action::expected_revision}),
            when(Kind::Approve, "approve", Field{"enrollment_json", &Action::enrollment_json},
                 Field{"compared_digest", &Action::compared_digest}),
            when(Kind::Revoke, "revoke", Field{"device_id", &Action::device_id}));
    }
    static constexpr std::string_view page_name(std::type_identity<Action>) { return "SyncAction"; }

    // Payloads carry passwords and codes, which must never reach an error sentence: a wrong secret, flag or
    // tag is named by its kind only.
    static Error invalid_type(const json::Value& value, std::string_view expected) {
        const char* found = value.is_string()    ? "string"
                            : value.is_boolean() ? "boolean"
                            : value.is_number()  ? "number"
                            : value.is_object()  ? "map"
                            : value.is_array()   ? "sequence"
                                                 : "null";
        return Error(std::string("invalid type: ") + found + ", expected " + std::string(expected));
    }
};

} // namespace

Action Action::read(const json::Value& value) {
    return json::read_tagged<ActionSchema, Action>(value);
}

json::PageRecord page_record(std::type_identity<Action>) {
    return json::PageRecord::of<ActionSchema, Action>();
}

} // namespace tolvane::app::sync
