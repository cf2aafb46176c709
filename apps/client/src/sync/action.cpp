#include "tolvane/app/sync/sync.hpp"
#include "tolvane/common/error.hpp"

namespace tolvane::app::sync {

namespace {

// The reader's type errors describe a wrong value by its kind only: payloads carry passwords and codes,
// which must never reach an error sentence.
[[noreturn]] void wrong_type(const json::Value& value, std::string_view expected) {
    const char* found = value.is_string()    ? "string"
                        : value.is_boolean() ? "boolean"
                        : value.is_number()  ? "number"
                        : value.is_object()  ? "map"
                        : value.is_array()   ? "sequence"
                                             : "null";
    throw Error(std::string("invalid type: ") + found + ", expected " + std::string(expected));
}

SecretString secret_text(const json::Value& value) {
    if (!value.is_string())
        wrong_type(value, "a string");
    return SecretString(value.get_ref<const std::string&>());
}

bool boolean(const json::Value& value) {
    if (!value.is_boolean())
        wrong_type(value, "a boolean");
    return value.get<bool>();
}

} // namespace

Action Action::read(const json::Value& value) {
    if (!value.is_object())
        wrong_type(value, "internally tagged enum Action");
    const auto tag = value.find("kind");
    if (tag == value.end())
        throw Error("missing field `kind`");
    if (!tag->is_string())
        wrong_type(*tag, "a string");
    const std::string& kind = tag->get_ref<const std::string&>();
    Action a;
    if (kind == "password") {
        json::ObjectReader in(value, "Action", {"kind", "password"});
        a.kind = Kind::Password;
        a.password = secret_text(in.required("password"));
    } else if (kind == "mfa") {
        json::ObjectReader in(value, "Action", {"kind", "method", "proof"});
        a.kind = Kind::Mfa;
        a.method = secret_text(in.required("method"));
        a.proof = secret_text(in.required("proof"));
    } else if (kind == "automatic") {
        json::ObjectReader in(value, "Action", {"kind", "enabled"});
        a.kind = Kind::Automatic;
        a.flag = boolean(in.required("enabled"));
    } else if (kind == "pause") {
        json::ObjectReader in(value, "Action", {"kind", "paused"});
        a.kind = Kind::Pause;
        a.flag = boolean(in.required("paused"));
    } else if (kind == "enroll") {
        a.kind = Kind::Enroll;
    } else if (kind == "sync") {
        a.kind = Kind::Sync;
    } else if (kind == "approve") {
        json::ObjectReader in(value, "Action", {"kind", "enrollment_json", "compared_digest"});
        a.kind = Kind::Approve;
        a.enrollment_json = secret_text(in.required("enrollment_json"));
        a.compared_digest = secret_text(in.required("compared_digest"));
    } else if (kind == "rotate") {
        a.kind = Kind::Rotate;
    } else if (kind == "revoke") {
        json::ObjectReader in(value, "Action", {"kind", "device_id"});
        a.kind = Kind::Revoke;
        a.device_id = in.string("device_id");
    } else if (kind == "resolve") {
        json::ObjectReader in(value, "Action", {"kind", "index", "remote", "expected_revision"});
        a.kind = Kind::Resolve;
        a.index = in.u64("index");
        a.remote = boolean(in.required("remote"));
        a.expected_revision = in.u64("expected_revision");
    } else if (kind == "refresh") {
        a.kind = Kind::Refresh;
    } else if (kind == "logout") {
        a.kind = Kind::Logout;
    } else {
        throw Error(json::unknown_variant_message(kind, {"password", "mfa", "enroll", "sync", "rotate",
                                                         "automatic", "refresh", "logout", "pause", "resolve",
                                                         "approve", "revoke"}));
    }
    return a;
}

} // namespace tolvane::app::sync
