/*
 * Keeps one device signed in to the sync service: sign-in, session renewal, device proof and
 * sign-out, all working on the one State the client owns. Sign-in takes two steps: password stores
 * a challenge, then mfa trades it for tokens. Other flows then call authenticated, which renews
 * the tokens when they are close to expiry and returns a copy of the access token, and bind uses
 * that token to prove possession of the device's signing key. Changes reach storage through
 * checkpoint, which calls the caller's Save callback. Once that callback throws, usable refuses
 * further operations, because memory and the saved state may then differ.
 */
#include "tolvane/sync_client/client.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/sync_protocol/device_proof.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <algorithm>
#include <chrono>

namespace tolvane::sync_client::client {

namespace protocol = tolvane::sync_protocol;
using boost::asio::awaitable;
using state::Tokens;
using transport::JsonBody;
using transport::Method;

namespace {

constexpr const char* kPoisoned = "Reload encrypted sync state after the failed local save";

// The length must match exactly and uppercase digits are refused, so ids can later be compared as
// plain text.
bool hex_digits(std::string_view text, std::size_t count) {
    return text.size() == count && hex::is_lower_hex(text);
}

std::int64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A negative time would make an expired access token look fresh in authenticated, so the clock
    // is refused instead.
    if (seconds < 0)
        throw Error("System clock is before 1970");
    return seconds;
}

// Request bodies are value trees, written with their keys in ascending byte order. The tree's texts are
// wiped once the body is serialised (it holds passwords and tokens).
JsonBody secret_body(json::Value tree) {
    // JsonBody serialises into its own secret buffer and keeps no reference to the tree, so the
    // tree can be wiped straight away.
    JsonBody body(tree);
    json::wipe(tree);
    return body;
}

// Writes a secret text straight into the tree's own string, leaving no unwiped temporary behind.
void put_secret(json::Value& tree, const char* key, std::string_view text) {
    auto& slot = tree[key];
    // A new key starts out as null, and get_ref needs a slot that already holds a string.
    slot = std::string();
    slot.get_ref<std::string&>().assign(text);
}

// Wipes the old text before replacing it. Without a value the slot ends up empty, which the flows
// read as nothing pending.
void reset_secret(std::optional<SecretString>& slot, std::optional<SecretString> value = std::nullopt) {
    if (slot)
        slot->wipe();
    slot = std::move(value);
}

} // namespace

Challenge Challenge::from_json(const json::Value& value) {
    json::ObjectReader in(value, "Challenge", {"challengeId", "expiresAt", "methods"});
    Challenge c;
    c.challenge_id = in.string("challengeId");
    c.expires_at = in.i64("expiresAt");
    for (const auto& method : json::read_array(in.required("methods")))
        c.methods.push_back(json::read_string(method));
    return c;
}

// Looks up just three keys and ignores the others. The values are judged in identify, not here.
Me Me::from_json(const json::Value& value) {
    if (!value.is_object())
        json::fail_invalid_type(value, "struct Me");
    auto text = [&](const char* key) {
        auto found = value.find(key);
        if (found == value.end())
            throw Error(std::string("missing field `") + key + "`");
        return json::read_string(*found);
    };
    return Me{text("accountId"), text("sessionId"), text("deviceId")};
}

// The transport reads state_, not the parameter, which has already been moved from; state_ must
// therefore be declared before transport_ in the class.
Client::Client(boost::asio::thread_pool::executor_type blocking, state::State state,
               transport::Options options)
    : state_(std::move(state))
    , transport_(blocking, state_.server, state_.ca_pem, std::move(options)) {}

void Client::usable() const {
    if (poisoned_)
        throw Error(kPoisoned);
}

// Hands the state, and a merged document when one is given, to a single save call. A failure
// poisons the client and is rethrown, so the caller still sees the original cause.
void Client::checkpoint(const Save& save, const state::Document* document) {
    usable();
    try {
        save(state_, document);
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

// Checks the whole reply before touching the state, so a malformed one leaves the previous tokens
// in place. It does not save; the caller has to checkpoint.
void Client::install(Tokens tokens) {
    const bool valid = hex_digits(tokens.session_id.view(), 32) &&
                       hex_digits(tokens.access_token.view(), 64) &&
                       hex_digits(tokens.refresh_token.view(), 64) && tokens.access_expires_at > 0 &&
                       tokens.refresh_expires_at >= tokens.access_expires_at;
    if (!valid)
        throw Error("Invalid credential response"); // `tokens` wipes itself on the way out
    state_.tokens = std::move(tokens);
}

// The reference points into state_ and must not be held across install or logout.
const Tokens& Client::tokens() const {
    if (!state_.tokens)
        throw Error("Sign in first");
    return *state_.tokens;
}

awaitable<SecretString> Client::authenticated(const Save& save) {
    usable();
    const std::int64_t now = unix_now();
    // With an expiry of 1000 and a margin of m seconds, renewal starts once the clock reaches 1000
    // - m.
    const bool expiring = state_.tokens && state_.tokens->access_expires_at <= now + kRefreshMarginSeconds;
    // A refresh left pending is finished first even if the access token still looks valid, since
    // the service may already have acted on it.
    if (state_.pending_refresh || expiring)
        co_await refresh(save);
    co_await identify();
    co_return SecretString(tokens().access_token.view());
}

awaitable<void> Client::refresh(const Save& save) {
    usable();
    const SecretString session_before(tokens().session_id.view());
    if (!state_.pending_refresh) {
        // Saved before it is sent: after a lost reply the next operation resends the same id, and the
        // service answers it once.
        state_.pending_refresh.emplace(new_id());
        checkpoint(save);
    }
    json::Value request = json::Value::object();
    put_secret(request, "refreshToken", tokens().refresh_token.view());
    put_secret(request, "requestId", state_.pending_refresh->view());
    auto body = secret_body(std::move(request));
    Tokens renewed =
        co_await transport_.json<Tokens>(Method::Post, "/v1/auth/refreshes", std::nullopt, std::move(body));
    // Compared before install, so a reply for another session changes neither the tokens nor the
    // pending request id.
    if (renewed.session_id.view() != session_before.view())
        throw Error("Refresh changed session family");
    install(std::move(renewed));
    // The cleared id and the new tokens go into the same save; a stored state must not pair the
    // new refresh token with the used id.
    reset_secret(state_.pending_refresh);
    checkpoint(save);
}

awaitable<void> Client::identify() {
    SecretString access(tokens().access_token.view());
    auto reply =
        co_await transport_.json<transport::Data<Me>>(Method::Get, "/v1/auth/session", std::move(access));
    const Me& me = reply.data;
    if (me.device_id != state_.device_id || me.session_id != tokens().session_id.view() ||
        !hex_digits(me.account_id, 32))
        throw Error("Service identity mismatch");
    // The first successful check fixes the account: an empty id is filled in, and from then on a
    // different one is refused. The caller saves the adopted id.
    if (!state_.account_id.empty() && state_.account_id != me.account_id)
        throw Error("Service account identity changed");
    state_.account_id = me.account_id;
}

awaitable<void> Client::bind(SecretString access_token) {
    const std::string challenge_route = "/v1/vaults/" + state_.vault_id + "/device-challenges";
    const auto proof = co_await transport_.json<protocol::DeviceProof>(Method::Post, challenge_route,
                                                                       SecretString(access_token.view()));
    if (!state_.grant)
        throw Error("Approve this device first");
    if (proof.account_id != state_.account_id)
        throw Error("Device proof scope mismatch");
    // Session, vault, device and grant must all match the local state before anything is signed.
    const Tokens& session = tokens();
    if (proof.session_id != session.session_id.view() || proof.vault_id != state_.vault_id ||
        proof.device_id != state_.device_id || proof.grant_id != state_.grant->grant.grant_id)
        throw Error("Device proof scope mismatch");

    std::string signature;
    {
        auto secret = protocol::decode<protocol::kKeySize>(state_.signing_secret.view());
        // The public key derived from the local secret must be the one the service expects, or the
        // signature could not verify.
        const bool own_key = protocol::public_key(secret.span()) == proof.signing_public_key;
        if (!own_key) {
            secret.wipe();
            throw Error("Device proof scope mismatch");
        }
        try {
            signature = protocol::sign(secret.span(), proof.transcript());
        } catch (...) {
            secret.wipe();
            throw;
        }
        secret.wipe();
    }
    auto body = secret_body(json::Value{{"challengeId", proof.challenge_id}, {"signature", signature}});
    co_await transport_.empty(Method::Post, "/v1/auth/device-proofs", std::move(access_token),
                              std::move(body));
}

awaitable<void> Client::password(const Save& save, SecretString password) {
    usable();
    if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes)
        throw Error("Invalid service password length");
    json::Value request{{"accountName", state_.account_name}, {"deviceId", state_.device_id}};
    put_secret(request, "password", password.view());
    auto body = secret_body(std::move(request));
    // The request body now holds its own copy, so the password is wiped before the wait for the
    // network.
    password.wipe();
    const auto challenge = co_await transport_.json<Challenge>(Method::Post, "/v1/auth/challenges",
                                                               std::nullopt, std::move(body));
    const bool offers_totp =
        std::find(challenge.methods.begin(), challenge.methods.end(), "TOTP") != challenge.methods.end();
    if (!hex_digits(challenge.challenge_id, 32) || challenge.expires_at <= 0 || !offers_totp)
        throw Error("Invalid sign-in challenge");
    // Saved with the state, so mfa can also continue from a reloaded state.
    reset_secret(state_.login_challenge, SecretString(challenge.challenge_id));
    state_.stage = "Enter authenticator code";
    checkpoint(save);
}

awaitable<void> Client::mfa(const Save& save, std::string method, SecretString proof) {
    usable();
    if ((method != "TOTP" && method != "RECOVERY_CODE") || proof.size() > kMaxProofBytes)
        throw Error("Invalid MFA method");
    if (!state_.login_challenge)
        throw Error("Enter your service password first");
    json::Value request{{"method", method}};
    put_secret(request, "challengeId", state_.login_challenge->view());
    put_secret(request, "proof", proof.view());
    auto body = secret_body(std::move(request));
    proof.wipe();
    Tokens tokens =
        co_await transport_.json<Tokens>(Method::Post, "/v1/auth/sessions", std::nullopt, std::move(body));
    install(std::move(tokens));
    reset_secret(state_.login_challenge);
    // A pending refresh id belongs to the previous session; if kept, the next authenticated call
    // would start a needless refresh with it.
    reset_secret(state_.pending_refresh);
    state_.stage = "Signed in";
    // Saved before identify, so a failed identity check does not lose the new tokens.
    checkpoint(save);
    co_await identify();
    checkpoint(save); // the account id identify adopted
}

awaitable<void> Client::logout(const Save& save) {
    usable();
    if (state_.tokens) {
        const std::string route = "/v1/auth/sessions/" + std::string(state_.tokens->session_id.view());
        // Runs before the local tokens are dropped: if the request fails, they stay and sign-out
        // can be repeated.
        co_await transport_.empty(Method::Delete, route, SecretString(state_.tokens->access_token.view()));
    }
    state_.tokens.reset();
    reset_secret(state_.pending_refresh);
    state_.stage = "Sign in";
    checkpoint(save);
}

} // namespace tolvane::sync_client::client
