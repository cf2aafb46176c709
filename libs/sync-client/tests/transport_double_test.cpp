// The sync service double, spoken to through the transport with the protocol's own strict readers: every
// route and idempotency rule the client flows rely on, so later client tests can trust the double.
#include "service_fixture.hpp"
#include "tolvane/sync_client/transport.hpp"
#include "tolvane/sync_protocol/device_proof.hpp"
#include "tolvane/sync_protocol/enrollment.hpp"
#include "tolvane/sync_protocol/grant.hpp"
#include "tolvane/sync_protocol/key_transfer.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/storage.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_client::transport;
using namespace tolvane::sync_client::testing;
namespace sp = tolvane::sync_protocol;
namespace asio = boost::asio;

namespace {

class transport_double : public ::testing::Test {
protected:
    async::Runtime runtime{1, 2};
    std::optional<Transport> t;
    const SyncService* s = nullptr;

    void connect(const SyncService& service) {
        s = &service;
        t.emplace(runtime.blocking_executor(), service.url, service.ca("ca.pem"));
    }

    json::Value call(Method method, const std::string& route, const std::optional<std::string>& token,
                     std::optional<json::Value> body = std::nullopt) {
        auto op = [&]() -> asio::awaitable<json::Value> {
            std::optional<SecretString> bearer;
            if (token)
                bearer.emplace(*token);
            std::optional<JsonBody> record;
            if (body)
                record.emplace(*body);
            co_return co_await t->json<json::Value>(method, route, std::move(bearer), std::move(record));
        };
        return run(runtime, op());
    }

    void call_empty(Method method, const std::string& route, const std::optional<std::string>& token,
                    std::optional<JsonBody> record = std::nullopt) {
        auto op = [&]() -> asio::awaitable<void> {
            std::optional<SecretString> bearer;
            if (token)
                bearer.emplace(*token);
            co_await t->empty(method, route, std::move(bearer), std::move(record));
        };
        run(runtime, op());
    }

    SecretBytes raw(Method method, const std::string& route, const std::string& token,
                    std::optional<Body> body = std::nullopt) {
        auto op = [&]() -> asio::awaitable<SecretBytes> {
            co_return co_await t->request(method, route, SecretString(token), std::move(body));
        };
        return run(runtime, op());
    }

    // The status and code of a refused call.
    std::pair<int, std::string> refusal(auto&& f) {
        try {
            f();
        } catch (const HttpFailure& e) {
            return {e.status(), e.code()};
        }
        return {0, "(accepted)"};
    }

    struct Account {
        std::string name, password, totp;
    };
    Account new_account(const std::string& recovery) {
        Account a{"acct-" + new_id(), "pw-" + new_id(), "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"};
        control(*s, "/__test/account",
                json::Value{{"name", a.name},
                            {"password", a.password},
                            {"totp", a.totp},
                            {"recovery", json::Value::array({recovery})}});
        return a;
    }

    json::Value sign_in(const Account& a, const std::string& device_id) {
        json::Value challenge =
            call(Method::Post, "/v1/auth/challenges", std::nullopt,
                 json::Value{{"accountName", a.name}, {"deviceId", device_id}, {"password", a.password}});
        const std::string code = json::parse(control(*s, "/__test/totp/" + a.name, std::nullopt))["code"];
        return call(
            Method::Post, "/v1/auth/sessions", std::nullopt,
            json::Value{{"challengeId", challenge["challengeId"]}, {"method", "TOTP"}, {"proof", code}});
    }
};

std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items())
        out.push_back(k);
    return out;
}

} // namespace

TEST_F(transport_double, SignInRefreshIdentifyAndLogout) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    connect(service);
    const Account a = new_account("rc-" + new_id());
    const std::string device = new_id();

    EXPECT_EQ(refusal([&] {
                  call(Method::Post, "/v1/auth/challenges", std::nullopt,
                       json::Value{{"accountName", a.name}, {"deviceId", device}, {"password", "wrong"}});
              }),
              (std::pair<int, std::string>{401, "INVALID_CREDENTIALS"}));

    json::Value challenge =
        call(Method::Post, "/v1/auth/challenges", std::nullopt,
             json::Value{{"accountName", a.name}, {"deviceId", device}, {"password", a.password}});
    EXPECT_EQ(keys_of(challenge), (std::vector<std::string>{"challengeId", "expiresAt", "methods"}));
    EXPECT_EQ(refusal([&] {
                  call(Method::Post, "/v1/auth/sessions", std::nullopt,
                       json::Value{{"challengeId", challenge["challengeId"]},
                                   {"method", "TOTP"},
                                   {"proof", "000000x"}});
              }).first,
              401);

    json::Value tokens = sign_in(a, device);
    EXPECT_EQ(keys_of(tokens), (std::vector<std::string>{"accessExpiresAt", "accessToken", "refreshExpiresAt",
                                                         "refreshToken", "sessionId"}));
    const std::string access = tokens["accessToken"];
    json::Value me = call(Method::Get, "/v1/auth/session", access)["data"];
    EXPECT_EQ(me["deviceId"], device);
    EXPECT_EQ(me["sessionId"], tokens["sessionId"]);

    // A refresh whose reply is lost after the service applied it: the retry with the same request id gets
    // the same tokens, and the log shows the one id twice.
    const std::string request_id = new_id();
    const json::Value refresh = {{"refreshToken", tokens["refreshToken"]}, {"requestId", request_id}};
    inject(*s, {{"path", "/v1/auth/refreshes"}, {"mode", "apply-then-drop"}});
    try {
        call(Method::Post, "/v1/auth/refreshes", std::nullopt, refresh);
        ADD_FAILURE() << "the dropped reply arrived";
    } catch (const Error& e) {
        EXPECT_EQ(e.sentence(), "Cannot reach the sync service with verified HTTPS");
    }
    json::Value renewed = call(Method::Post, "/v1/auth/refreshes", std::nullopt, refresh);
    EXPECT_EQ(renewed, call(Method::Post, "/v1/auth/refreshes", std::nullopt, refresh));
    EXPECT_EQ(renewed["sessionId"], tokens["sessionId"]);
    EXPECT_NE(renewed["accessToken"], tokens["accessToken"]);
    std::size_t seen = 0;
    for (const auto& entry : logged(*s, "/v1/auth/refreshes"))
        if (entry["body"]["requestId"] == request_id) {
            EXPECT_EQ(entry["body"]["refreshToken"], "<redacted>");
            ++seen;
        }
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(refusal([&] { call(Method::Get, "/v1/auth/session", access); }).first, 401);

    const std::string renewed_access = renewed["accessToken"];
    call_empty(Method::Delete, "/v1/auth/sessions/" + std::string(renewed["sessionId"]), renewed_access);
    EXPECT_EQ(refusal([&] { call(Method::Get, "/v1/auth/session", renewed_access); }).first, 401);
}

TEST_F(transport_double, RecoveryCodesWorkOnce) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    connect(service);
    const std::string code = "rc-" + new_id();
    const Account a = new_account(code);
    auto with_recovery = [&] {
        json::Value challenge =
            call(Method::Post, "/v1/auth/challenges", std::nullopt,
                 json::Value{{"accountName", a.name}, {"deviceId", new_id()}, {"password", a.password}});
        return call(Method::Post, "/v1/auth/sessions", std::nullopt,
                    json::Value{{"challengeId", challenge["challengeId"]},
                                {"method", "RECOVERY_CODE"},
                                {"proof", code}});
    };
    EXPECT_TRUE(with_recovery().contains("accessToken"));
    EXPECT_EQ(refusal(with_recovery), (std::pair<int, std::string>{401, "INVALID_SECOND_FACTOR"}));
}

TEST_F(transport_double, EnrollGrantBindAndCommit) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    connect(service);
    const Account a = new_account("rc-" + new_id());
    const std::string device = new_id();
    const json::Value tokens = sign_in(a, device);
    const std::string access = tokens["accessToken"];
    const std::string vault = new_id();
    const std::string v = "/v1/vaults/" + vault;

    // Enrollment: the strict reader takes the reply; the same request id gives the same enrollment.
    auto signing = sp::random<sp::kKeySize>();
    auto exchange = sp::exchange_keypair();
    const json::Value enroll = {{"exchangePublicKey", exchange.public_key},
                                {"requestId", new_id()},
                                {"signingPublicKey", sp::public_key(signing.span())}};
    const sp::Enrollment enrollment =
        sp::Enrollment::from_json(call(Method::Post, v + "/enrollments", access, enroll));
    EXPECT_EQ(enrollment.device_id, device);
    EXPECT_EQ(enrollment.vault_id, vault);
    EXPECT_EQ(sp::Enrollment::from_json(call(Method::Post, v + "/enrollments", access, enroll)), enrollment);
    EXPECT_EQ(call(Method::Get, v + "/enrollments", access)["data"].size(), 1u);

    // No grant yet: an empty list, and no device challenge.
    EXPECT_TRUE(call(Method::Get, v + "/device-grants", access)["data"].empty());
    EXPECT_EQ(refusal([&] { call(Method::Post, v + "/device-challenges", access); }),
              (std::pair<int, std::string>{403, "NO_GRANT"}));

    // The first device's self-grant with its bootstrap proof; a re-post of the same grant is accepted.
    auto keys = sp::random<sp::kSyncKeysSize>();
    const auto root_secret = std::span<const unsigned char, sp::kKeySize>(keys.data() + 32, sp::kKeySize);
    sp::SignedGrant signed_grant;
    signed_grant.grant.grant_id = new_id();
    signed_grant.grant.enrollment = enrollment;
    signed_grant.grant.epoch = 1;
    signed_grant.grant.envelope = sp::seal_keys(signed_grant.grant, keys.span());
    signed_grant.root_public_key = sp::public_key(root_secret);
    signed_grant.signature = sp::sign(root_secret, signed_grant.grant.transcript());
    const std::string bootstrap =
        sp::sign(signing.span(), signed_grant.grant.bootstrap_transcript(signed_grant.root_public_key,
                                                                         signed_grant.signature));
    const json::Value grant_tree = json::parse(signed_grant.to_json());
    EXPECT_EQ(refusal([&] {
                  call_empty(Method::Post, v + "/device-grants", access,
                             JsonBody(json::Value{{"bootstrapProof", nullptr}, {"signedGrant", grant_tree}}));
              }).first,
              403);
    for (int i = 0; i < 2; ++i)
        call_empty(Method::Post, v + "/device-grants", access,
                   JsonBody(json::Value{{"bootstrapProof", bootstrap}, {"signedGrant", grant_tree}}));
    auto grants = run(runtime, t->json<Data<std::vector<sp::SignedGrant>>>(Method::Get, v + "/device-grants",
                                                                           SecretString(access)));
    ASSERT_EQ(grants.data.size(), 1u);
    EXPECT_EQ(grants.data[0], signed_grant);
    EXPECT_NO_THROW(grants.data[0].verify(signed_grant.root_public_key));
    EXPECT_TRUE(call(Method::Get, v + "/enrollments", access)["data"].empty());

    // Bind: the device proof names the grant; a wrong signature is refused, the right one accepted.
    auto challenge = [&] {
        return run(runtime,
                   t->json<sp::DeviceProof>(Method::Post, v + "/device-challenges", SecretString(access)));
    };
    sp::DeviceProof proof = challenge();
    EXPECT_EQ(proof.grant_id, signed_grant.grant.grant_id);
    EXPECT_EQ(proof.session_id, tokens["sessionId"]);
    const std::string wrong = sp::sign(root_secret, proof.transcript());
    EXPECT_EQ(refusal([&] {
                  call_empty(
                      Method::Post, "/v1/auth/device-proofs", access,
                      JsonBody(json::Value{{"challengeId", proof.challenge_id}, {"signature", wrong}}));
              }),
              (std::pair<int, std::string>{401, "INVALID_PROOF"}));
    proof = challenge();
    call_empty(Method::Post, "/v1/auth/device-proofs", access,
               JsonBody(json::Value{{"challengeId", proof.challenge_id},
                                    {"signature", sp::sign(signing.span(), proof.transcript())}}));

    // The journal: head, an object, a commit (idempotent by id, stale and wrong epoch refused), a page.
    auto head = run(runtime, t->json<Data<sp::Head>>(Method::Get, v + "/head", SecretString(access))).data;
    EXPECT_EQ(head.revision, 0u);
    EXPECT_EQ(head.epoch, 1u);
    EXPECT_FALSE(head.commit_id);
    const std::string object = "encrypted snapshot bytes";
    const std::string oid = sp::digest(object);
    Body body;
    body.bytes.assign(object.begin(), object.end());
    EXPECT_EQ(refusal([&] { raw(Method::Put, v + "/objects/" + std::string(64, 'a'), access, body); }).first,
              400);
    raw(Method::Put, v + "/objects/" + oid, access, body);
    EXPECT_EQ(raw(Method::Get, v + "/objects/" + oid, access).view(), object);

    sp::Commit commit{new_id(), 0, 1, {oid}, {1, 2, 3}};
    EXPECT_EQ(refusal([&] { call(Method::Get, v + "/commits/" + commit.commit_id, access); }).first, 404);
    auto post = [&](const sp::Commit& c) {
        return run(runtime,
                   t->json<sp::Receipt>(Method::Post, v + "/commits", SecretString(access), JsonBody(c)));
    };
    const sp::Receipt receipt = post(commit);
    EXPECT_EQ(receipt.revision, 1u);
    EXPECT_EQ(post(commit), receipt);
    EXPECT_EQ(sp::Receipt::from_json(call(Method::Get, v + "/commits/" + commit.commit_id, access)), receipt);
    sp::Commit stale{new_id(), 0, 1, {oid}, {4}};
    EXPECT_EQ(refusal([&] { post(stale); }), (std::pair<int, std::string>{409, "STALE_REVISION"}));
    sp::Commit other_epoch{new_id(), 1, 2, {oid}, {4}};
    EXPECT_EQ(refusal([&] { post(other_epoch); }), (std::pair<int, std::string>{409, "WRONG_EPOCH"}));

    auto page = run(runtime, t->json<sp::Page>(Method::Get, v + "/changes?epoch=1&revision=0&limit=100",
                                               SecretString(access)));
    ASSERT_EQ(page.data.size(), 1u);
    EXPECT_EQ(page.data[0].receipt, receipt);
    EXPECT_EQ(page.data[0].device_id, device);
    EXPECT_EQ(page.data[0].signed_envelope, commit.signed_envelope);
    EXPECT_FALSE(page.next_cursor);
    EXPECT_EQ(page.head.revision, 1u);

    // Another account's session sees nothing of this vault.
    const Account other = new_account("rc-" + new_id());
    const std::string other_access = sign_in(other, new_id())["accessToken"];
    EXPECT_EQ(refusal([&] { call(Method::Get, v + "/head", other_access); }).first, 403);
}
