// The service session of the sync client against the sync service double: sign-in, refresh, identity,
// binding and sign-out, with every step saved before the request it protects.
#include "service_fixture.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/sync_client/client.hpp"
#include "tolvane/sync_protocol/device_proof.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_client;
using namespace tolvane::sync_client::testing;
namespace sp = tolvane::sync_protocol;
namespace asio = boost::asio;
using client::Client;
using state::State;

namespace {

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The fixture plays the vault. A client writes through `save`, and reload() starts from the bytes
// in `saved`, so a test can drop a client at any point and go on as a restarted program would.
class client_session : public SyncFixture {
protected:
    // What the vault holds: the encoded state of the last successful save.
    std::string saved;
    // Counts attempts, not successes: it is raised before on_save runs, so a save that the hook
    // makes fail is counted too.
    int saves = 0;
    // Runs while `saved` still holds the previous state. A test can therefore look at the request
    // log at the moment of saving, or throw to make the save fail and keep the old bytes.
    std::function<void(const State&)> on_save;

    client::Save save = [this](const State& state, const state::Document*) {
        ++saves;
        if (on_save)
            on_save(state);
        saved = std::string(state.encode().view());
    };

    State fresh_state() {
        return state::configure({s->url, s->ca("ca.pem"), account, std::nullopt, std::nullopt});
    }

    // A client around the last saved state, as the next operation builds it.
    Client reload() { return Client(runtime.blocking_executor(), State::decode(saved)); }
    Client make(State state) { return Client(runtime.blocking_executor(), std::move(state)); }

    // Password and second factor on a new client; the client is handed back signed in.
    Client signed_in() {
        // Both steps use one client because mfa answers the challenge that password stored in its
        // state. The helper also leaves the signed-in state in `saved`, which some tests read
        // instead of the returned client.
        Client c = make(fresh_state());
        go([&] { return c.password(save, SecretString(password)); });
        go([&] { return c.mfa(save, "TOTP", SecretString(totp())); });
        return c;
    }

    // Entries whose body is not a JSON object are passed over. A missing key reads as the empty
    // string, so the value looked for must not be empty or such entries would be counted as well.
    std::size_t requests_with(const std::string& path, const std::string& key, const std::string& value) {
        std::size_t n = 0;
        for (const auto& entry : logged(*s, path))
            if (entry["body"].is_object() && entry["body"].value(key, "") == value)
                ++n;
        return n;
    }
};

} // namespace

TEST_F(client_session, SignInSavesEachStepAndPinsTheAccount) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    Client c = make(fresh_state());
    go([&] { return c.password(save, SecretString(password)); });
    // The state is decoded from the saved bytes rather than taken from the client, so the checks
    // cover what a restart would find.
    State after_password = State::decode(saved);
    EXPECT_EQ(after_password.stage, "Enter authenticator code");
    ASSERT_TRUE(after_password.login_challenge);
    // No request has named the challenge yet: password obtains and saves it, and only mfa answers
    // it.
    EXPECT_EQ(requests_with("/v1/auth/sessions", "challengeId",
                            std::string(after_password.login_challenge->view())),
              0u);

    go([&] { return c.mfa(save, "TOTP", SecretString(totp())); });
    State signed_in = State::decode(saved);
    EXPECT_EQ(signed_in.stage, "Signed in");
    EXPECT_TRUE(signed_in.tokens);
    EXPECT_FALSE(signed_in.login_challenge);
    EXPECT_EQ(signed_in.account_id.size(), 32u); // adopted from the identity check and saved
    // One save belongs to password and two to mfa, which therefore saves more than once on the way
    // to the signed-in state with its account id.
    EXPECT_EQ(saves, 3);

    // A later session reporting another account is refused against the pinned id.
    State pinned = State::decode(saved);
    // The id has the right length of 32 characters, so what identify refuses is the difference
    // from the account the service reports, not the form of the id.
    pinned.account_id = std::string(32, 'f');
    Client other = make(std::move(pinned));
    EXPECT_EQ(sentence([&] { return other.identify(); }), "Service account identity changed");
}

// The limits are 12 and 1,024 bytes, both included. Three-byte characters tell bytes from
// characters: 342 of them make 1,026 bytes and are refused, though a limit counted in characters
// would let them through.
TEST_F(client_session, PasswordLengthIsCheckedInBytesBeforeAnythingIsSent) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    std::string three_byte_chars;
    for (int i = 0; i < 300; ++i)
        three_byte_chars += "\xe2\x82\xac"; // 900 bytes, 300 characters
    const struct {
        std::string password;
        bool sent;
    } cases[] = {
        {std::string(11, 'p'), false},
        {std::string(1025, 'p'), false},
        {three_byte_chars + three_byte_chars.substr(0, 42 * 3), false}, // 342 characters, 1026 bytes
        // Within the limits the password is sent (and the double refuses it).
        {std::string(12, 'p'), true},
        {std::string(1024, 'p'), true},
        {three_byte_chars, true},
    };
    for (const auto& row : cases) {
        // Other runs of the loop name the same account, so each row is measured against the count
        // taken just before it.
        const std::size_t before = requests_with("/v1/auth/challenges", "accountName", account);
        Client c = make(fresh_state());
        const std::string outcome = sentence([&] { return c.password(save, SecretString(row.password)); });
        if (row.sent)
            EXPECT_TRUE(outcome.starts_with("Sync service: ")) << outcome;
        else
            EXPECT_EQ(outcome, "Invalid service password length") << row.password.size() << " bytes";
        // A row that is sent must add exactly one request. For the others the count stays put,
        // which shows that the length was refused locally and not by the service.
        EXPECT_EQ(requests_with("/v1/auth/challenges", "accountName", account), before + (row.sent ? 1 : 0))
            << row.password.size();
    }
    // Neither kind of refusal reaches a save, because password saves only once it has accepted a
    // challenge.
    EXPECT_EQ(saves, 0);
}

TEST_F(client_session, ChallengeAndSecondFactorChecks) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    const std::string id = std::string(32, 'c');
    // Each refused row spoils one part of the reply: no TOTP method, an expiry of 0, a malformed
    // id, a method in the wrong case, an unknown key. The unknown key gives a different sentence,
    // since it fails as a response before it is judged as a challenge. The last row shows that
    // TOTP need not be the first method or the only one.
    const struct {
        std::string reply;
        std::string expected;
    } challenges[] = {
        {R"({"challengeId":")" + id + R"(","expiresAt":2000000000,"methods":["RECOVERY_CODE"]})",
         "Invalid sign-in challenge"},
        {R"({"challengeId":")" + id + R"(","expiresAt":0,"methods":["TOTP"]})", "Invalid sign-in challenge"},
        {R"({"challengeId":"CCCC","expiresAt":2000000000,"methods":["TOTP"]})", "Invalid sign-in challenge"},
        {R"({"challengeId":")" + id + R"(","expiresAt":2000000000,"methods":["totp"]})",
         "Invalid sign-in challenge"},
        {R"({"challengeId":")" + id + R"(","expiresAt":2000000000,"methods":["TOTP"],"extra":1})",
         "Invalid sync response"},
        {R"({"challengeId":")" + id + R"(","expiresAt":2000000000,"methods":["RECOVERY_CODE","TOTP"]})",
         "(no error)"},
    };
    for (const auto& row : challenges) {
        inject(*s, {{"path", "/v1/auth/challenges"},
                    {"match", {{"accountName", account}}},
                    {"mode", "reply"},
                    {"status", 200},
                    {"body", row.reply}});
        saves = 0;
        Client c = make(fresh_state());
        EXPECT_EQ(sentence([&] { return c.password(save, SecretString(password)); }), row.expected)
            << row.reply;
        // A refused challenge must leave no trace in the vault, while the accepted one is saved
        // exactly once. The counter is reset for each row above.
        EXPECT_EQ(saves, row.expected == "(no error)" ? 1 : 0) << row.reply;
    }

    // A new client holds no challenge, so mfa has nothing to answer and stops before it looks at
    // the code.
    Client c = make(fresh_state());
    EXPECT_EQ(sentence([&] { return c.mfa(save, "TOTP", SecretString("123456")); }),
              "Enter your service password first");
    go([&] { return c.password(save, SecretString(password)); });
    const std::string challenge_id(c.state().login_challenge->view());
    // The challenge id is copied out first because a successful mfa clears it from the state, and
    // these counts need it until then.
    auto answers = [&] {
        return requests_with("/v1/auth/sessions", "challengeId", challenge_id);
    };
    const std::size_t before = answers();
    EXPECT_EQ(sentence([&] { return c.mfa(save, "totp", SecretString("123456")); }), "Invalid MFA method");
    // 129 bytes is one over the limit. It shares its sentence with the unknown method, and the
    // unchanged count below shows that neither attempt was sent.
    EXPECT_EQ(sentence([&] { return c.mfa(save, "TOTP", SecretString(std::string(129, '1'))); }),
              "Invalid MFA method");
    EXPECT_EQ(answers(), before);
    // 128 bytes is sent (and refused by the double as a wrong code); the challenge stays for the next try.
    EXPECT_EQ(sentence([&] { return c.mfa(save, "RECOVERY_CODE", SecretString(std::string(128, '1'))); }),
              "Sync service: INVALID_SECOND_FACTOR (401)");
    EXPECT_EQ(answers(), before + 1);
    go([&] { return c.mfa(save, "TOTP", SecretString(totp())); });
    EXPECT_EQ(c.state().stage, "Signed in");
}

TEST_F(client_session, RefreshIdIsSavedBeforeItIsSentAndALostReplyIsAppliedOnce) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    Client first = signed_in();
    // The session id and access token are copied as strings now, to be compared after the refresh
    // has replaced the tokens.
    const std::string session = std::string(first.state().tokens->session_id.view());
    const std::string old_access = std::string(first.state().tokens->access_token.view());

    // At the moment the id is saved, the service has not seen it yet.
    std::string saved_id;
    // Only the first save that carries a refresh id is examined. A later save with the same id
    // would find the request already in the log, and the count of 0 would no longer hold.
    on_save = [&](const State& state) {
        if (state.pending_refresh && saved_id.empty()) {
            saved_id = std::string(state.pending_refresh->view());
            EXPECT_EQ(requests_with("/v1/auth/refreshes", "requestId", saved_id), 0u);
        }
    };
    // The service carries out the refresh but its reply is lost, so it has moved on to new tokens
    // while the client still holds the old ones and an unanswered id.
    inject(*s, {{"path", "/v1/auth/refreshes"},
                {"match", {{"refreshToken", std::string(first.state().tokens->refresh_token.view())}}},
                {"mode", "apply-then-drop"}});
    EXPECT_EQ(sentence([&] { return first.refresh(save); }),
              "Cannot reach the sync service with verified HTTPS");
    ASSERT_EQ(saved_id.size(), 32u);
    // The id must outlive the failure in the saved state; a client that made up a new one could
    // not ask for the answer to the first request.
    EXPECT_EQ(std::string(State::decode(saved).pending_refresh->view()), saved_id);

    // The next operation resends the same id and installs the service's one answer.
    Client second = reload();
    go([&] { return second.refresh(save); });
    // One request came from each client, both with the same id. A count of 1 would mean that the
    // second client had sent a new id or nothing at all.
    EXPECT_EQ(requests_with("/v1/auth/refreshes", "requestId", saved_id), 2u);
    State after = State::decode(saved);
    EXPECT_FALSE(after.pending_refresh);
    EXPECT_EQ(after.tokens->session_id.view(), session);
    EXPECT_NE(after.tokens->access_token.view(), old_access);
    // Using the saved tokens against the service shows that they are the ones it now accepts, not
    // merely different from the old ones.
    Client third = reload();
    go([&] { return third.identify(); });
}

TEST_F(client_session, AuthenticatedRefreshesATokenAboutToExpire) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    Client c = signed_in();
    const std::string issued(c.state().tokens->access_token.view());
    SecretString token;
    // The coroutine given to go returns nothing, so the token is passed out through the captured
    // variable.
    go([&]() -> asio::awaitable<void> { token = co_await c.authenticated(save); });
    EXPECT_EQ(token.view(), issued); // fresh: used as it is, no refresh
    EXPECT_EQ(token.view(), c.state().tokens->access_token.view());

    // The expiry is set on the client's own state at exactly the margin. By the time authenticated
    // looks, the margin or less remains, and both must lead to a refresh.
    c.state().tokens->access_expires_at = now() + client::kRefreshMarginSeconds;
    go([&]() -> asio::awaitable<void> { token = co_await c.authenticated(save); });
    EXPECT_NE(token.view(), issued);
    // The token handed out is also the one in the vault, so a caller never works with a token that
    // a restart would lose.
    EXPECT_EQ(token.view(), State::decode(saved).tokens->access_token.view());
    // The new expiry lies beyond the margin; otherwise the next call would refresh again at once.
    EXPECT_GT(c.state().tokens->access_expires_at, now() + client::kRefreshMarginSeconds);
}

TEST_F(client_session, RefreshForAnotherSessionKeepsTheRequestId) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    Client c = signed_in();
    // The reply is well formed, and its refresh expiry is later than its access expiry. Only the
    // session id differs from the client's, so nothing but the session comparison can refuse it.
    const std::string other = R"({"sessionId":")" + std::string(32, 'e') + R"(","accessToken":")" +
                              std::string(64, 'a') + R"(","accessExpiresAt":2000000000,"refreshToken":")" +
                              std::string(64, 'b') + R"(","refreshExpiresAt":2000000001})";
    inject(*s, {{"path", "/v1/auth/refreshes"},
                {"match", {{"refreshToken", std::string(c.state().tokens->refresh_token.view())}}},
                {"mode", "reply"},
                {"status", 200},
                {"body", other}});
    EXPECT_EQ(sentence([&] { return c.refresh(save); }), "Refresh changed session family");
    // The refresh has not been settled, so its id stays saved for another attempt, and the line
    // below checks that the foreign access token was not installed.
    EXPECT_TRUE(State::decode(saved).pending_refresh);
    EXPECT_NE(c.state().tokens->access_token.view(), std::string(64, 'a'));
}

TEST_F(client_session, AFailedSavePoisonsTheClient) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    Client c = make(fresh_state());
    // The hook throws before `saved` is assigned, so the client has advanced in memory while the
    // vault has not. That gap is why the client must not be used again.
    on_save = [](const State&) {
        throw Error("Disk full");
    };
    EXPECT_EQ(sentence([&] { return c.password(save, SecretString(password)); }), "Disk full");
    EXPECT_TRUE(c.poisoned());
    // Saving would work again from here on, so the refusals below come from the client remembering
    // the failure and not from a second failed save.
    on_save = nullptr;
    const int calls = saves;
    // The first attempt had already sent its request before the save failed, so the later check
    // compares with this count rather than with 0.
    const std::size_t requests = requests_with("/v1/auth/challenges", "accountName", account);
    const std::string poisoned = "Reload encrypted sync state after the failed local save";
    EXPECT_EQ(sentence([&] { return c.password(save, SecretString(password)); }), poisoned);
    EXPECT_EQ(sentence([&] { return c.mfa(save, "TOTP", SecretString("123456")); }), poisoned);
    EXPECT_EQ(sentence([&] { return c.refresh(save); }), poisoned);
    EXPECT_EQ(sentence([&] { return c.logout(save); }), poisoned);
    EXPECT_EQ(sentence([&]() -> asio::awaitable<void> { co_await c.authenticated(save); }), poisoned);
    // checkpoint is called directly and not through a coroutine, so its exception is caught here
    // instead of by the sentence helper.
    try {
        c.checkpoint(save);
        ADD_FAILURE() << "checkpoint of a poisoned client";
    } catch (const Error& e) {
        EXPECT_EQ(e.sentence(), poisoned);
    }
    EXPECT_EQ(saves, calls);
    EXPECT_EQ(requests_with("/v1/auth/challenges", "accountName", account), requests);
}

TEST_F(client_session, InstallChecksTheTokenForms) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    auto tokens = [](std::string session, std::string access, std::int64_t access_at, std::string refresh,
                     std::int64_t refresh_at) {
        state::Tokens t;
        t.session_id = SecretString(session);
        t.access_token = SecretString(access);
        t.access_expires_at = access_at;
        t.refresh_token = SecretString(refresh);
        t.refresh_expires_at = refresh_at;
        return t;
    };
    const std::string s32(32, 'a'), s64(64, 'b');
    // Expiries are compared with each other and with 0, not with the clock: 10 and 10 is accepted
    // though long past, while a refresh expiry of 9 after an access expiry of 10 is refused. The
    // other rows spoil one token each, by a character too few (31 or 63), by capitals, or by 'g',
    // which is not a hex digit.
    const struct {
        state::Tokens tokens;
        bool accepted;
    } cases[] = {
        {tokens(s32, s64, 10, s64, 10), true},
        {tokens(s32, s64, 10, s64, 9), false},
        {tokens(s32, s64, 0, s64, 10), false},
        {tokens(std::string(31, 'a'), s64, 10, s64, 10), false},
        {tokens(std::string(32, 'A'), s64, 10, s64, 10), false},
        {tokens(s32, std::string(63, 'b'), 10, s64, 10), false},
        {tokens(s32, s64, 10, std::string(64, 'g'), 10), false},
    };
    for (const auto& row : cases) {
        Client c = make(fresh_state());
        bool accepted = true;
        try {
            c.install(row.tokens);
        } catch (const Error& e) {
            EXPECT_EQ(e.sentence(), "Invalid credential response");
            accepted = false;
        }
        EXPECT_EQ(accepted, row.accepted) << row.tokens.session_id.view();
        // A refused set must not be installed even in part, so a fresh client still has no tokens
        // afterwards.
        EXPECT_EQ(c.state().tokens.has_value(), row.accepted);
    }
}

TEST_F(client_session, LogoutEndsTheSessionAndWithoutTokensOnlySaves) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    Client c = signed_in();
    const std::string session = std::string(c.state().tokens->session_id.view());
    go([&] { return c.logout(save); });
    State after = State::decode(saved);
    EXPECT_FALSE(after.tokens);
    EXPECT_EQ(after.stage, "Sign in");
    // The session id is part of the path, so this finds the one request that ended this very
    // session.
    EXPECT_EQ(logged(*s, "/v1/auth/sessions/" + session).size(), 1u);

    // Without tokens nothing is sent: a client whose service is unreachable still signs out and saves.
    State unreachable = State::decode(saved);
    // Taken from the state saved by the sign-out above, so it has no tokens. If logout tried to
    // connect, this address would make it fail.
    unreachable.server = "https://127.0.0.1:1";
    Client offline = make(std::move(unreachable));
    const int calls = saves;
    go([&] { return offline.logout(save); });
    EXPECT_EQ(saves, calls + 1);
    EXPECT_EQ(State::decode(saved).stage, "Sign in");

    // A failed sign-out keeps the tokens.
    Client d = signed_in();
    const std::string d_session = std::string(d.state().tokens->session_id.view());
    // The empty body carries no error code, so the client reports REQUEST_REJECTED together with
    // the status.
    inject(*s,
           {{"path", "/v1/auth/sessions/" + d_session}, {"mode", "reply"}, {"status", 503}, {"body", ""}});
    EXPECT_EQ(sentence([&] { return d.logout(save); }), "Sync service: REQUEST_REJECTED (503)");
    // With the tokens still in the vault, the sign-out can be tried again; dropping them would
    // leave a session open that this device could no longer end.
    EXPECT_TRUE(State::decode(saved).tokens);
}

TEST_F(client_session, BindSignsOnlyAProofScopedToThisSessionDeviceAndGrant) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    // The client returned by signed_in is not needed; the call is made for the state it leaves in
    // `saved`, which is the starting point for each row as well.
    State base = State::decode([&] {
        signed_in();
        return saved;
    }());
    sp::SignedGrant grant;
    grant.grant.grant_id = new_id();
    // The public key is derived from the secret in the saved state, so it is the key that bind
    // must find in a proof meant for this device.
    const auto secret = sp::decode<sp::kKeySize>(base.signing_secret.view());
    const std::string own_key = sp::public_key(secret.span());
    const std::string challenge_route = "/v1/vaults/" + base.vault_id + "/device-challenges";

    // A proof that agrees with the saved session, vault, device and grant in each field. The rows
    // below replace one field at a time.
    const json::Value good = {
        {"challengeId", new_id()},         {"nonce", std::string(64, '7')},
        {"accountId", base.account_id},    {"sessionId", std::string(base.tokens->session_id.view())},
        {"vaultId", base.vault_id},        {"deviceId", base.device_id},
        {"grantId", grant.grant.grant_id}, {"signingPublicKey", own_key}};
    auto proofs_posted = [&] {
        return requests_with("/v1/auth/device-proofs", "challengeId", good["challengeId"].get<std::string>());
    };
    // The replaced ids keep their 32 characters, and the other signing key is a real one, so these
    // rows fail on comparison with the state and not on form. The malformed nonce fails on form.
    // The last row repeats the good nonce and changes nothing but the missing grant.
    const struct {
        const char* field;
        std::string value;
        bool with_grant;
        std::string expected;
    } cases[] = {
        {"accountId", std::string(32, '1'), true, "Device proof scope mismatch"},
        {"sessionId", std::string(32, '2'), true, "Device proof scope mismatch"},
        {"vaultId", std::string(32, '3'), true, "Device proof scope mismatch"},
        {"deviceId", std::string(32, '4'), true, "Device proof scope mismatch"},
        {"grantId", std::string(32, '5'), true, "Device proof scope mismatch"},
        {"signingPublicKey", sp::public_key(sp::decode<32>(std::string(64, '6')).span()), true,
         "Device proof scope mismatch"},
        {"nonce", "not hex", true, "Invalid proof fields"},
        {"nonce", std::string(64, '7'), false, "Approve this device first"},
    };
    for (const auto& row : cases) {
        State state = State::decode(saved);
        if (row.with_grant)
            state.grant = grant;
        json::Value proof = good;
        proof[row.field] = row.value;
        inject(*s,
               {{"path", challenge_route}, {"mode", "reply"}, {"status", 200}, {"body", json::dump(proof)}});
        const std::size_t posted = proofs_posted();
        Client c = make(std::move(state));
        // The token is copied before bind takes it by move, because the client goes on using its
        // own copy in the state.
        SecretString access(c.state().tokens->access_token.view());
        EXPECT_EQ(sentence([&] { return c.bind(std::move(access)); }), row.expected) << row.field;
        // A refused proof must not be signed and sent: the count for this challenge id stays as it
        // was.
        EXPECT_EQ(proofs_posted(), posted) << row.field;
    }

    // The proof in scope is signed over its transcript and posted.
    inject(*s, {{"path", challenge_route}, {"mode", "reply"}, {"status", 200}, {"body", json::dump(good)}});
    // The challenge was made up by this test and not issued by the service, so the answer to the
    // posted proof is scripted too.
    inject(*s, {{"path", "/v1/auth/device-proofs"},
                {"match", {{"challengeId", good["challengeId"]}}},
                {"mode", "reply"},
                {"status", 204},
                {"body", ""}});
    State state = State::decode(saved);
    state.grant = grant;
    Client c = make(std::move(state));
    SecretString access(c.state().tokens->access_token.view());
    go([&] { return c.bind(std::move(access)); });
    // The total is 1 because none of the refused rows above, which used the same challenge id,
    // posted anything.
    EXPECT_EQ(proofs_posted(), 1u);
    json::Value body;
    for (const auto& entry : logged(*s, "/v1/auth/device-proofs"))
        if (entry["body"].is_object() && entry["body"].value("challengeId", "") == good["challengeId"])
            body = entry["body"];
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["challengeId"], good["challengeId"]);
    // The transcript is rebuilt from the proof the test injected and not from the request, so the
    // signature must cover exactly those values under this device's key.
    sp::verify(own_key, sp::DeviceProof::from_json(good).transcript(), body["signature"].get<std::string>());
}
