/*
 * Builds, stores and reloads everything a device remembers about its sync vault. configure makes a
 * fresh state, encode turns it into JSON text, and decode reads that text back and checks the
 * values other code depends on. One set of field lists in Schema serves both directions. Text that
 * holds secrets is built in SecretString, and parsed trees are wiped when their scope ends.
 */
#include "tolvane/sync_client/state.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/sync_client/transport.hpp"
#include "tolvane/sync_protocol/key_transfer.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/vault/records.hpp"

#include <span>

namespace tolvane::sync_client::state {

namespace {

using json::Field;
using json::Need;
using json::Value;
namespace protocol = sync_protocol;

constexpr char kInvalid[] = "Invalid sync state";

// The parse tree of a text that held secrets is zeroed on every way out.
struct WipeTree {
    // Holds a reference, so it must be declared after the tree it wipes; it is then destroyed
    // first, while the tree still exists.
    Value& tree;
    ~WipeTree() { json::wipe(tree); }
};

// Reserves the full length up front so that appending does not reallocate and leave partial copies
// of a secret in freed memory. The byte 0xa7 becomes the digits a and 7.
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

// The stored text's records, each from one field list in writing order.
struct Schema {
    // The quoted names are the stored format. Renaming one changes which texts can be read back,
    // whereas the C++ member beside it can be renamed freely.
    static constexpr auto shape(std::type_identity<Tokens>) {
        return json::shape("struct Tokens", Field{"sessionId", &Tokens::session_id},
                           Field{"accessToken", &Tokens::access_token},
                           Field{"accessExpiresAt", &Tokens::access_expires_at},
                           Field{"refreshToken", &Tokens::refresh_token},
                           Field{"refreshExpiresAt", &Tokens::refresh_expires_at});
    }

    static constexpr auto shape(std::type_identity<PendingRotation>) {
        return json::shape("struct PendingRotation", Field{"request", &PendingRotation::request},
                           Field{"keys", &PendingRotation::keys});
    }

    static constexpr auto shape(std::type_identity<Outbox>) {
        return json::shape("struct Outbox", Field{"commit", &Outbox::commit},
                           Field{"object", &Outbox::object}, Field{"document", &Outbox::document});
    }

    static constexpr auto shape(std::type_identity<Branches>) {
        return json::shape("struct Branches", Field{"merged", &Branches::merged},
                           Field{"local", &Branches::local}, Field{"remote", &Branches::remote},
                           Field{"conflicts", &Branches::conflicts});
    }

    static constexpr auto shape(std::type_identity<State>) {
        return json::shape(
            "struct State", Field{"format", &State::format}, Field{"server", &State::server},
            Field{"caPem", &State::ca_pem}, Field{"accountName", &State::account_name},
            Field{"accountId", &State::account_id}, Field{"deviceId", &State::device_id},
            Field{"signingSecret", &State::signing_secret}, Field{"exchangeSecret", &State::exchange_secret},
            Field{"exchangePublicKey", &State::exchange_public_key}, Field{"vaultId", &State::vault_id},
            Field{"rootPublicKey", &State::root_public_key}, Field{"keys", &State::keys},
            Field{"epoch", &State::epoch, Need::Defaulted},
            Field{"rotations", &State::rotations, Need::Defaulted},
            Field{"pendingRotation", &State::pending_rotation, Need::Optional},
            Field{"automatic", &State::automatic, Need::Defaulted},
            Field{"tokens", &State::tokens, Need::Optional},
            Field{"pendingRefresh", &State::pending_refresh, Need::Optional},
            Field{"loginChallenge", &State::login_challenge, Need::Optional},
            Field{"enrollment", &State::enrollment, Need::Optional},
            Field{"enrollmentRequestId", &State::enrollment_request_id, Need::Optional},
            Field{"bootstrapPending", &State::bootstrap_pending},
            Field{"pendingApproval", &State::pending_approval, Need::Optional},
            Field{"grant", &State::grant, Need::Optional}, Field{"paused", &State::paused},
            Field{"revision", &State::revision}, Field{"headCommitId", &State::head_commit_id},
            Field{"remote", &State::remote}, Field{"base", &State::base},
            Field{"outbox", &State::outbox, Need::Optional},
            Field{"conflict", &State::conflict, Need::Optional}, Field{"stage", &State::stage});
    }

    // A shared document may be any JSON value, null included.
    static Document read(std::type_identity<Document>, const Value& value) { return Document(value); }
    template <class W> static void write(W& w, const Document& document) { w.value(document.value()); }
};

// Checks ranges and hex lengths once the record's shape has been read. The number given to
// valid_hex counts bytes, so a 32-byte secret is 64 digits. Epoch 0 is refused because epochs
// start at 1, which the key walk in rotation.cpp relies on.
void check_values(const State& s) {
    const bool valid =
        s.format == kFormat && s.epoch >= 1 && s.epoch <= kMaxEpoch && s.rotations.size() <= kMaxRotations &&
        protocol::valid_hex(s.device_id, 16) && protocol::valid_hex(s.vault_id, 16) &&
        protocol::valid_hex(s.signing_secret.view(), 32) &&
        protocol::valid_hex(s.exchange_secret.view(), 32) && protocol::valid_hex(s.root_public_key, 32);
    if (!valid)
        throw Error(kInvalid);
}

} // namespace

// Leaves wiping to the caller, which owns the tree; parse below does so through WipeTree.
Tokens Tokens::from_json(const Value& value) {
    return json::read_record<Schema, Tokens>(value);
}

Tokens Tokens::parse(std::string_view text) {
    Value tree = json::parse(text);
    WipeTree wipe{tree};
    return from_json(tree);
}

State State::decode(std::string_view text) {
    // Refused before parsing, so an oversized text never becomes a tree; a text of exactly
    // kMaxText is accepted.
    if (text.size() > kMaxText)
        throw Error("Sync journal exceeds limit");
    State state;
    try {
        Value tree = json::parse(text);
        WipeTree wipe{tree};
        state = json::read_record<Schema, State>(tree);
    } catch (const Error& fault) {
        // The text holds keys and tokens: the sentence names fields and kinds, never the text itself.
        throw Error(json::without_quoted_strings(fault.what()));
    }
    check_values(state);
    return state;
}

SecretString State::encode() const {
    return json::record_text<Schema, SecretString>(*this);
}

// True only when a run could go ahead unattended. A pause, an open login challenge or an
// unresolved conflict each blocks it, even with `automatic` switched on and both tokens and a
// grant at hand.
bool State::automatic_ready() const noexcept {
    return automatic && !paused && tokens && !login_challenge && grant && !conflict;
}

// Serves two cases. Without a vault id it founds a vault and creates the sync keys; with one it
// joins an existing vault, must be given the root public key, and leaves `keys` unset. Neither
// case sets tokens or a grant, so the result is not ready for automatic runs.
State configure(const Settings& settings) {
    // The transport checks the origin and the authorities exactly as every later operation will.
    (void)transport::check_configuration(settings.server, settings.ca_pem);
    // Counts bytes, not characters; 3 and 64 are both allowed.
    if (settings.account_name.size() < 3 || settings.account_name.size() > 64)
        throw Error("Invalid service account name");
    protocol::ExchangeKeypair exchange = protocol::exchange_keypair();
    // Drawn in both cases but used only when the settings name no vault.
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
        // Only the public half of the authorization secret goes into root_public_key. The split at
        // byte 32 must match the one content_key and unwrap use.
        s.root_public_key =
            protocol::public_key(std::span<const unsigned char, protocol::kKeySize>(keys.data() + 32, 32));
    } else {
        // A joining device holds no sync keys to derive this key from. Served grants and rotations
        // are later verified against it, so it has to come from the settings and not from the
        // service.
        if (!settings.root_public_key)
            throw Error("Compare the authorization fingerprint on your trusted device");
        if (!protocol::valid_hex(*settings.root_public_key, protocol::kKeySize))
            throw Error("Invalid vault authorization key");
        s.root_public_key = std::string(*settings.root_public_key);
    }

    // Both start as the projection of an empty vault, so a new state shows no difference between
    // base and remote.
    s.base = Document(merge::project(vault::records::VaultData{}));
    s.remote = s.base;

    // Identity and secrets are drawn anew on every call, so configuring again makes a different
    // device, even for the same vault and account.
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
