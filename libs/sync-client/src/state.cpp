#include "tolvane/sync_client/state.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/sync_client/transport.hpp"
#include "tolvane/sync_protocol/key_transfer.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/vault/records.hpp"

#include <span>

namespace tolvane::sync_client::state {

namespace {

using json::Value;
namespace protocol = sync_protocol;

constexpr char kInvalid[] = "Invalid sync state";

// The parse tree of a text that held secrets is zeroed on every way out.
struct WipeTree {
    Value& tree;
    ~WipeTree() { json::wipe(tree); }
};

SecretString secret_text(const Value& value) {
    if (!value.is_string())
        json::fail_invalid_type(value, "a string");
    return SecretString(std::string_view(value.get_ref<const std::string&>()));
}

SecretString secret_hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    SecretString out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xf]);
    }
    return out;
}

PendingRotation read_pending_rotation(const Value& value) {
    json::ObjectReader in(value, "PendingRotation", {"request", "keys"});
    PendingRotation out;
    out.request = protocol::Rotation::from_json(in.required("request"));
    out.keys = secret_text(in.required("keys"));
    return out;
}

Outbox read_outbox(const Value& value) {
    json::ObjectReader in(value, "Outbox", {"commit", "object", "document"});
    Outbox out;
    out.commit = protocol::Commit::from_json(in.required("commit"));
    const auto& bytes = json::read_array(in.required("object"));
    out.object.reserve(bytes.size());
    for (const Value& byte : bytes)
        out.object.push_back(json::read_u8(byte));
    out.document = Document(in.required("document"));
    return out;
}

Branches read_branches(const Value& value) {
    json::ObjectReader in(value, "Branches", {"merged", "local", "remote", "conflicts"});
    Branches out;
    out.merged = Document(in.required("merged"));
    out.local = Document(in.required("local"));
    out.remote = Document(in.required("remote"));
    for (const Value& conflict : json::read_array(in.required("conflicts")))
        out.conflicts.push_back(merge::Conflict::from_json(conflict));
    return out;
}

template <class T, class Read>
std::optional<T> optional_record(const json::ObjectReader& in, std::string_view key, Read read) {
    if (const Value* value = in.optional(key))
        return read(*value);
    return std::nullopt;
}

std::optional<SecretString> optional_secret(const json::ObjectReader& in, std::string_view key) {
    return optional_record<SecretString>(in, key, secret_text);
}

State read_state(const Value& tree) {
    json::ObjectReader in(tree, "State",
                          {"format",
                           "server",
                           "caPem",
                           "accountName",
                           "accountId",
                           "deviceId",
                           "signingSecret",
                           "exchangeSecret",
                           "exchangePublicKey",
                           "vaultId",
                           "rootPublicKey",
                           "keys",
                           "epoch",
                           "rotations",
                           "pendingRotation",
                           "automatic",
                           "tokens",
                           "pendingRefresh",
                           "loginChallenge",
                           "enrollment",
                           "enrollmentRequestId",
                           "bootstrapPending",
                           "pendingApproval",
                           "grant",
                           "paused",
                           "revision",
                           "headCommitId",
                           "remote",
                           "base",
                           "outbox",
                           "conflict",
                           "stage"});
    State s;
    s.format = in.u32("format");
    s.server = in.string("server");
    s.ca_pem = in.string("caPem");
    s.account_name = in.string("accountName");
    s.account_id = in.string("accountId");
    s.device_id = in.string("deviceId");
    s.signing_secret = secret_text(in.required("signingSecret"));
    s.exchange_secret = secret_text(in.required("exchangeSecret"));
    s.exchange_public_key = in.string("exchangePublicKey");
    s.vault_id = in.string("vaultId");
    s.root_public_key = in.string("rootPublicKey");
    s.keys = secret_text(in.required("keys"));
    s.epoch = in.u64_or("epoch", 1);
    if (const Value* rotations = in.find("rotations"))
        for (const Value& rotation : json::read_array(*rotations))
            s.rotations.push_back(protocol::Rotation::from_json(rotation));
    s.pending_rotation = optional_record<PendingRotation>(in, "pendingRotation", read_pending_rotation);
    s.automatic = in.boolean_or("automatic", false);
    s.tokens = optional_record<Tokens>(in, "tokens", Tokens::from_json);
    s.pending_refresh = optional_secret(in, "pendingRefresh");
    s.login_challenge = optional_secret(in, "loginChallenge");
    s.enrollment = optional_record<protocol::Enrollment>(in, "enrollment", protocol::Enrollment::from_json);
    s.enrollment_request_id = in.optional_string("enrollmentRequestId");
    s.bootstrap_pending = in.boolean("bootstrapPending");
    s.pending_approval =
        optional_record<protocol::SignedGrant>(in, "pendingApproval", protocol::SignedGrant::from_json);
    s.grant = optional_record<protocol::SignedGrant>(in, "grant", protocol::SignedGrant::from_json);
    s.paused = in.boolean("paused");
    s.revision = in.u64("revision");
    s.head_commit_id = in.string("headCommitId");
    s.remote = Document(in.required("remote"));
    s.base = Document(in.required("base"));
    s.outbox = optional_record<Outbox>(in, "outbox", read_outbox);
    s.conflict = optional_record<Branches>(in, "conflict", read_branches);
    s.stage = in.string("stage");
    return s;
}

void check_values(const State& s) {
    const bool valid =
        s.format == kFormat && s.epoch >= 1 && s.epoch <= kMaxEpoch && s.rotations.size() <= kMaxRotations &&
        protocol::valid_hex(s.device_id, 16) && protocol::valid_hex(s.vault_id, 16) &&
        protocol::valid_hex(s.signing_secret.view(), 32) &&
        protocol::valid_hex(s.exchange_secret.view(), 32) && protocol::valid_hex(s.root_public_key, 32);
    if (!valid)
        throw Error(kInvalid);
}

using Writer = json::BasicWriter<SecretString>;

template <class T, class Write>
void optional_field(Writer& w, std::string_view key, const std::optional<T>& value, Write write) {
    w.key(key);
    if (value)
        write(*value);
    else
        w.null();
}

void write_tokens(Writer& w, const Tokens& t) {
    w.begin_object();
    w.key("sessionId").string(t.session_id.view()).key("accessToken").string(t.access_token.view());
    w.key("accessExpiresAt").signed_int(t.access_expires_at);
    w.key("refreshToken")
        .string(t.refresh_token.view())
        .key("refreshExpiresAt")
        .signed_int(t.refresh_expires_at);
    w.end_object();
}

void write_outbox(Writer& w, const Outbox& o) {
    w.begin_object().key("commit").raw(o.commit.to_json()).key("object").begin_array();
    for (unsigned char byte : o.object)
        w.unsigned_int(byte);
    w.end_array().key("document").value(o.document.value()).end_object();
}

void write_branches(Writer& w, const Branches& b) {
    w.begin_object();
    w.key("merged").value(b.merged.value()).key("local").value(b.local.value());
    w.key("remote").value(b.remote.value()).key("conflicts").begin_array();
    for (const auto& conflict : b.conflicts)
        conflict.write(w);
    w.end_array().end_object();
}

} // namespace

Tokens Tokens::from_json(const Value& value) {
    json::ObjectReader in(
        value, "Tokens", {"sessionId", "accessToken", "accessExpiresAt", "refreshToken", "refreshExpiresAt"});
    Tokens t;
    t.session_id = secret_text(in.required("sessionId"));
    t.access_token = secret_text(in.required("accessToken"));
    t.access_expires_at = in.i64("accessExpiresAt");
    t.refresh_token = secret_text(in.required("refreshToken"));
    t.refresh_expires_at = in.i64("refreshExpiresAt");
    return t;
}

Tokens Tokens::parse(std::string_view text) {
    Value tree = json::parse(text);
    WipeTree wipe{tree};
    return from_json(tree);
}

State State::decode(std::string_view text) {
    if (text.size() > kMaxText)
        throw Error("Sync journal exceeds limit");
    State state;
    try {
        Value tree = json::parse(text);
        WipeTree wipe{tree};
        state = read_state(tree);
    } catch (const Error& fault) {
        // The text holds keys and tokens: the sentence names fields and kinds, never the text itself.
        throw Error(json::without_quoted_strings(fault.what()));
    }
    check_values(state);
    return state;
}

SecretString State::encode() const {
    SecretString out;
    Writer w(out);
    w.begin_object();
    w.key("format").unsigned_int(format);
    w.key("server").string(server).key("caPem").string(ca_pem);
    w.key("accountName").string(account_name).key("accountId").string(account_id);
    w.key("deviceId").string(device_id);
    w.key("signingSecret").string(signing_secret.view()).key("exchangeSecret").string(exchange_secret.view());
    w.key("exchangePublicKey").string(exchange_public_key);
    w.key("vaultId").string(vault_id).key("rootPublicKey").string(root_public_key);
    w.key("keys").string(keys.view());
    w.key("epoch").unsigned_int(epoch);
    w.key("rotations").begin_array();
    for (const auto& rotation : rotations)
        w.raw(rotation.to_json());
    w.end_array();
    optional_field(w, "pendingRotation", pending_rotation, [&](const PendingRotation& p) {
        w.begin_object()
            .key("request")
            .raw(p.request.to_json())
            .key("keys")
            .string(p.keys.view())
            .end_object();
    });
    w.key("automatic").boolean(automatic);
    optional_field(w, "tokens", tokens, [&](const Tokens& t) { write_tokens(w, t); });
    optional_field(w, "pendingRefresh", pending_refresh, [&](const SecretString& s) { w.string(s.view()); });
    optional_field(w, "loginChallenge", login_challenge, [&](const SecretString& s) { w.string(s.view()); });
    optional_field(w, "enrollment", enrollment, [&](const auto& e) { w.raw(e.to_json()); });
    w.key("enrollmentRequestId").optional_string(enrollment_request_id);
    w.key("bootstrapPending").boolean(bootstrap_pending);
    optional_field(w, "pendingApproval", pending_approval, [&](const auto& g) { w.raw(g.to_json()); });
    optional_field(w, "grant", grant, [&](const auto& g) { w.raw(g.to_json()); });
    w.key("paused").boolean(paused);
    w.key("revision").unsigned_int(revision);
    w.key("headCommitId").string(head_commit_id);
    w.key("remote").value(remote.value()).key("base").value(base.value());
    optional_field(w, "outbox", outbox, [&](const Outbox& o) { write_outbox(w, o); });
    optional_field(w, "conflict", conflict, [&](const Branches& b) { write_branches(w, b); });
    w.key("stage").string(stage);
    w.end_object();
    return out;
}

bool State::automatic_ready() const noexcept {
    return automatic && !paused && tokens && !login_challenge && grant && !conflict;
}

State configure(const Settings& settings) {
    // The transport checks the origin and the authorities exactly as every later operation will.
    (void)transport::check_configuration(settings.server, settings.ca_pem);
    if (settings.account_name.size() < 3 || settings.account_name.size() > 64)
        throw Error("Invalid service account name");
    protocol::ExchangeKeypair exchange = protocol::exchange_keypair();
    auto new_vault_id = protocol::random<protocol::kIdentifierSize>();

    State s;
    if (settings.vault_id) {
        if (!protocol::valid_hex(*settings.vault_id, protocol::kIdentifierSize))
            throw Error("Invalid remote vault id");
        s.vault_id = std::string(*settings.vault_id);
    } else {
        s.vault_id = hex::encode(new_vault_id.span());
    }

    if (!settings.vault_id) {
        // A new sync vault: its sync keys, whose second half is the vault authorization secret.
        auto keys = protocol::random<protocol::kSyncKeysSize>();
        s.keys = secret_hex(keys.span());
        s.root_public_key =
            protocol::public_key(std::span<const unsigned char, protocol::kKeySize>(keys.data() + 32, 32));
    } else {
        if (!settings.root_public_key)
            throw Error("Compare the authorization fingerprint on your trusted device");
        if (!protocol::valid_hex(*settings.root_public_key, protocol::kKeySize))
            throw Error("Invalid vault authorization key");
        s.root_public_key = std::string(*settings.root_public_key);
    }

    s.base = Document(merge::project(vault::records::VaultData{}));
    s.remote = s.base;

    auto device_id = protocol::random<protocol::kIdentifierSize>();
    auto signing = protocol::random<protocol::kKeySize>();
    s.device_id = hex::encode(device_id.span());
    s.signing_secret = secret_hex(signing.span());
    s.exchange_secret = secret_hex(exchange.secret.span());
    s.exchange_public_key = exchange.public_key;

    s.format = kFormat;
    s.server = std::string(settings.server);
    s.ca_pem = std::string(settings.ca_pem);
    s.account_name = std::string(settings.account_name);
    s.stage = "Sign in";
    return s;
}

} // namespace tolvane::sync_client::state
