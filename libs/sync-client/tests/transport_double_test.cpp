// The sync service double, spoken to through the transport with the protocol's own strict readers: every
// route and idempotency rule the client flows rely on, so later client tests can trust the double.
#include "service_fixture.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/sync_client/transport.hpp"
#include "tolvane/sync_protocol/device_proof.hpp"
#include "tolvane/sync_protocol/enrollment.hpp"
#include "tolvane/sync_protocol/grant.hpp"
#include "tolvane/sync_protocol/key_transfer.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/rotation.hpp"
#include "tolvane/sync_protocol/storage.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace tolvane;
using namespace tolvane::sync_client::transport;
using namespace tolvane::sync_client::testing;
namespace sp = tolvane::sync_protocol;
namespace asio = boost::asio;

namespace {

// Gives each test its own runtime and transport and turns the asynchronous calls into blocking
// ones, so a test reads as a plain sequence of requests. connect has to come first. After that
// call returns parsed JSON, call_empty returns nothing and raw returns the reply's bytes; each
// wraps its request in a coroutine and waits for it in run. A refusal arrives as an exception,
// which refusal turns into a status and code to compare.
class transport_double : public ::testing::Test {
protected:
    // Declared before t, so it is destroyed after the transport that was built on its executor.
    async::Runtime runtime{1, 2};
    std::optional<Transport> t;
    // Borrowed from the test and null until connect; the service has to outlive the calls made
    // through it.
    const SyncService* s = nullptr;

    // The other helpers use t and s without checking them, so this must run before them. Calling
    // it again replaces the transport.
    void connect(const SyncService& service) {
        s = &service;
        t.emplace(runtime.blocking_executor(), service.url, service.ca("ca.pem"));
    }

    json::Value call(Method method, const std::string& route, const std::optional<std::string>& token,
                     std::optional<json::Value> body = std::nullopt) {
        // The coroutine reads its captures through op and refers to the arguments by reference.
        // That holds because run finishes it before call returns, so op and the arguments outlive
        // it; the awaitable must not be handed on to run later.
        auto op = [&]() -> asio::awaitable<json::Value> {
            std::optional<SecretString> bearer;
            if (token)
                bearer.emplace(*token);
            std::optional<JsonBody> record;
            if (body)
                record.emplace(*body);
            // An empty bearer or record stands for a request without a token or without a body, as
            // the sign-in routes need before there is a session.
            co_return co_await t->json<json::Value>(method, route, std::move(bearer), std::move(record));
        };
        return run(runtime, op());
    }

    // Success shows only as the absence of an exception. The body is a ready JsonBody, so records
    // such as a Rotation can be sent as well as plain JSON.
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

    // For the object routes, whose bodies are arbitrary bytes and not JSON. The token is required
    // here, unlike in call.
    SecretBytes raw(Method method, const std::string& route, const std::string& token,
                    std::optional<Body> body = std::nullopt) {
        auto op = [&]() -> asio::awaitable<SecretBytes> {
            co_return co_await t->request(method, route, SecretString(token), std::move(body));
        };
        return run(runtime, op());
    }

    // The status and code of a refused call.
    std::pair<int, std::string> refusal(auto&& f) {
        // Only HttpFailure, a reply with a status, becomes a pair. Any other exception passes
        // through and fails the test, so a broken connection cannot pass for a refusal. The status
        // 0 is no HTTP status, so an accepted call cannot match an expected one.
        try {
            f();
        } catch (const HttpFailure& e) {
            return {e.status(), e.code()};
        }
        return {0, "(accepted)"};
    }

    // The given text becomes the account's one recovery code. Tests that sign in with TOTP pass a
    // random one and do not use it again.
    DoubleAccount new_account(const std::string& recovery) {
        return DoubleAccount::create(*s, "acct-", json::Value{{"recovery", json::Value::array({recovery})}});
    }

    // Signs in in two steps: the password opens a challenge for device_id, then a TOTP code
    // answers that challenge. The reply holds the tokens and the session id, and a later
    // enrollment takes its device id from the one given here.
    json::Value sign_in(const DoubleAccount& a, const std::string& device_id) {
        json::Value challenge =
            call(Method::Post, "/v1/auth/challenges", std::nullopt,
                 json::Value{{"accountName", a.name}, {"deviceId", device_id}, {"password", a.password}});
        const std::string code = a.totp(*s);
        return call(
            Method::Post, "/v1/auth/sessions", std::nullopt,
            json::Value{{"challengeId", challenge["challengeId"]}, {"method", "TOTP"}, {"proof", code}});
    }
};

// The lists this is compared with are complete and in alphabetical order, so an additional field
// in a reply fails the test just as a missing one does.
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
    const DoubleAccount a = new_account("rc-" + new_id());
    const std::string device = new_id();

    // A wrong password is refused at the first step, before there is a challenge id to answer.
    EXPECT_EQ(refusal([&] {
                  call(Method::Post, "/v1/auth/challenges", std::nullopt,
                       json::Value{{"accountName", a.name}, {"deviceId", device}, {"password", "wrong"}});
              }),
              (std::pair<int, std::string>{401, "INVALID_CREDENTIALS"}));

    json::Value challenge =
        call(Method::Post, "/v1/auth/challenges", std::nullopt,
             json::Value{{"accountName", a.name}, {"deviceId", device}, {"password", a.password}});
    EXPECT_EQ(keys_of(challenge), (std::vector<std::string>{"challengeId", "expiresAt", "methods"}));
    // The proof has seven characters and a letter, so it can never happen to equal the current
    // six-digit code.
    EXPECT_EQ(refusal([&] {
                  call(Method::Post, "/v1/auth/sessions", std::nullopt,
                       json::Value{{"challengeId", challenge["challengeId"]},
                                   {"method", "TOTP"},
                                   {"proof", "000000x"}});
              }).first,
              401);

    // A wrong code leaves the challenge open: the client keeps its id for the next try.
    const std::string code = a.totp(*s);
    json::Value tokens =
        call(Method::Post, "/v1/auth/sessions", std::nullopt,
             json::Value{{"challengeId", challenge["challengeId"]}, {"method", "TOTP"}, {"proof", code}});
    // A successful sign-in uses up the challenge. The proof is the one just accepted, and the code
    // returned names the challenge, not the second factor.
    EXPECT_EQ(
        refusal([&] {
            call(Method::Post, "/v1/auth/sessions", std::nullopt,
                 json::Value{{"challengeId", challenge["challengeId"]}, {"method", "TOTP"}, {"proof", code}});
        }),
        (std::pair<int, std::string>{401, "CHALLENGE_EXPIRED"}));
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
    // The fault is meant for one request only: the same post right after it is expected to get its
    // reply.
    inject(*s, {{"path", "/v1/auth/refreshes"}, {"mode", "apply-then-drop"}});
    try {
        call(Method::Post, "/v1/auth/refreshes", std::nullopt, refresh);
        ADD_FAILURE() << "the dropped reply arrived";
    } catch (const Error& e) {
        // The error does not say whether the service applied the request, and the client cannot
        // know. This is why the retry must carry the same request id and not a new one.
        EXPECT_EQ(e.sentence(), "Cannot reach the sync service with verified HTTPS");
    }
    json::Value renewed = call(Method::Post, "/v1/auth/refreshes", std::nullopt, refresh);
    // Posts the same refresh a third time and compares the whole reply, so tokens and expiry times
    // must both be repeated unchanged.
    EXPECT_EQ(renewed, call(Method::Post, "/v1/auth/refreshes", std::nullopt, refresh));
    EXPECT_EQ(renewed["sessionId"], tokens["sessionId"]);
    EXPECT_NE(renewed["accessToken"], tokens["accessToken"]);
    std::size_t seen = 0;
    // Entries are matched by request id because the log replaces the refresh token with a marker.
    for (const auto& entry : logged(*s, "/v1/auth/refreshes"))
        if (entry["body"]["requestId"] == request_id) {
            EXPECT_EQ(entry["body"]["refreshToken"], "<redacted>");
            ++seen;
        }
    // Three posts carried this id: the one whose reply was dropped and the two that were answered.
    EXPECT_EQ(seen, 3u);
    // The refresh ends the old access token although the session id stays the same, so a client
    // has to switch to the new token at once.
    EXPECT_EQ(refusal([&] { call(Method::Get, "/v1/auth/session", access); }).first, 401);

    const std::string renewed_access = renewed["accessToken"];
    // Deleting the session ends its access token too, even though that token was issued just
    // before.
    call_empty(Method::Delete, "/v1/auth/sessions/" + std::string(renewed["sessionId"]), renewed_access);
    EXPECT_EQ(refusal([&] { call(Method::Get, "/v1/auth/session", renewed_access); }).first, 401);
}

TEST_F(transport_double, RecoveryCodesWorkOnce) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    connect(service);
    const std::string code = "rc-" + new_id();
    const DoubleAccount a = new_account(code);
    // Every run opens a new challenge for a new device id. The second refusal can therefore only
    // come from the spent recovery code, not from a used challenge.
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

// One long sequence in which each stage needs the one before it: enrolling the device, granting it
// the keys, binding the session to the grant, committing to the journal and rotating the keys. The
// revision and epoch numbers expected further down follow from the steps above them, so adding or
// moving a commit changes the later checks.
TEST_F(transport_double, EnrollGrantBindAndCommit) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    connect(service);
    const DoubleAccount a = new_account("rc-" + new_id());
    const std::string device = new_id();
    const json::Value tokens = sign_in(a, device);
    const std::string access = tokens["accessToken"];
    const std::string vault = new_id();
    const std::string v = "/v1/vaults/" + vault;

    // Enrollment: the strict reader takes the reply; the same request id gives the same enrollment.
    auto signing = sp::random<sp::kKeySize>();
    auto exchange = sp::exchange_keypair();
    // Built once and posted twice, so both posts carry the same requestId. Building it anew for
    // the second post would draw a new id and test something else.
    const json::Value enroll = {{"exchangePublicKey", exchange.public_key},
                                {"requestId", new_id()},
                                {"signingPublicKey", sp::public_key(signing.span())}};
    const sp::Enrollment enrollment =
        sp::Enrollment::from_json(call(Method::Post, v + "/enrollments", access, enroll));
    EXPECT_EQ(enrollment.device_id, device);
    EXPECT_EQ(enrollment.vault_id, vault);
    EXPECT_EQ(sp::Enrollment::from_json(call(Method::Post, v + "/enrollments", access, enroll)), enrollment);
    // One entry after two posts: the repeat did not add a second enrollment.
    EXPECT_EQ(call(Method::Get, v + "/enrollments", access)["data"].size(), 1u);

    // No grant yet: an empty list, and no device challenge.
    EXPECT_TRUE(call(Method::Get, v + "/device-grants", access)["data"].empty());
    // A device challenge names the grant it is for, as the proof below shows, so none can be
    // issued before there is a grant.
    EXPECT_EQ(refusal([&] { call(Method::Post, v + "/device-challenges", access); }),
              (std::pair<int, std::string>{403, "NO_GRANT"}));

    // The first device's self-grant with its bootstrap proof; a re-post of the same grant is accepted.
    auto keys = sp::random<sp::kSyncKeysSize>();
    // A view into keys, not a copy: the root secret is the kKeySize bytes from offset 32. keys
    // must therefore stay alive and unchanged as long as root_secret signs, which is until the
    // rotation at the end.
    const auto root_secret = std::span<const unsigned char, sp::kKeySize>(keys.data() + 32, sp::kKeySize);
    // The order of the steps matters. seal_keys takes the grant, so id, enrollment and epoch are
    // set first; the signature is made over the finished grant's transcript; and the bootstrap
    // transcript takes the root public key and that signature, so it comes last.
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
    // Without a bootstrap proof the vault's first grant is refused, although its signature is
    // valid.
    EXPECT_EQ(refusal([&] {
                  call_empty(Method::Post, v + "/device-grants", access,
                             JsonBody(json::Value{{"bootstrapProof", nullptr}, {"signedGrant", grant_tree}}));
              }).first,
              403);
    // The double checks what a real service would: the authorization key's signature over the grant
    // and the bootstrap proof by the enrolled device's key (the transcripts built in Python agree).
    auto post_grant = [&](const json::Value& grant, const json::Value& proof) {
        return refusal([&] {
            call_empty(Method::Post, v + "/device-grants", access,
                       JsonBody(json::Value{{"bootstrapProof", proof}, {"signedGrant", grant}}));
        });
    };
    // The epoch is changed from 1 to 2 after signing, so the signature no longer fits the grant.
    // The bootstrap proof is left as it was, and the code returned shows that the grant's
    // signature is what was refused.
    json::Value forged = grant_tree;
    forged["grant"]["epoch"] = 2;
    EXPECT_EQ(post_grant(forged, bootstrap), (std::pair<int, std::string>{400, "INVALID_GRANT_SIGNATURE"}));
    // The right transcript signed with the root secret in place of the device's signing key. The
    // answer is BOOTSTRAP_REQUIRED, so a proof by the wrong key does not count as a proof.
    const std::string wrong_key_proof =
        sp::sign(root_secret, signed_grant.grant.bootstrap_transcript(signed_grant.root_public_key,
                                                                      signed_grant.signature));
    EXPECT_EQ(post_grant(grant_tree, wrong_key_proof),
              (std::pair<int, std::string>{403, "BOOTSTRAP_REQUIRED"}));
    for (int i = 0; i < 2; ++i)
        call_empty(Method::Post, v + "/device-grants", access,
                   JsonBody(json::Value{{"bootstrapProof", bootstrap}, {"signedGrant", grant_tree}}));
    auto grants = run(runtime, t->json<Data<std::vector<sp::SignedGrant>>>(Method::Get, v + "/device-grants",
                                                                           SecretString(access)));
    // One grant after two accepted posts, so the repeat was not stored a second time.
    ASSERT_EQ(grants.data.size(), 1u);
    EXPECT_EQ(grants.data[0], signed_grant);
    EXPECT_NO_THROW(grants.data[0].verify(signed_grant.root_public_key));
    // The grant settles the enrollment, which leaves the list it was on above.
    EXPECT_TRUE(call(Method::Get, v + "/enrollments", access)["data"].empty());

    // Bind: the device proof names the grant; a wrong signature is refused, the right one accepted.
    auto challenge = [&] {
        return run(runtime,
                   t->json<sp::DeviceProof>(Method::Post, v + "/device-challenges", SecretString(access)));
    };
    // The challenge ties together the grant made above and the session from sign-in. The device
    // signs a transcript of these values, so each is compared with what this test already knows.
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
    // Takes a new challenge after the refusal, so the accepted proof does not depend on whether a
    // challenge survives a wrong signature.
    proof = challenge();
    call_empty(Method::Post, "/v1/auth/device-proofs", access,
               JsonBody(json::Value{{"challengeId", proof.challenge_id},
                                    {"signature", sp::sign(signing.span(), proof.transcript())}}));

    // The journal: head, an object, a commit (idempotent by id, stale and wrong epoch refused), a page.
    auto head = run(runtime, t->json<Data<sp::Head>>(Method::Get, v + "/head", SecretString(access))).data;
    // Before any commit the head stands at revision 0 without a commit id, while its epoch is
    // already the grant's.
    EXPECT_EQ(head.revision, 0u);
    EXPECT_EQ(head.epoch, 1u);
    EXPECT_FALSE(head.commit_id);
    const std::string object = "encrypted snapshot bytes";
    // An object's id is the digest of its bytes. The first upload below uses an id of 64 times
    // "a", which does not fit the content, and gets 400.
    const std::string oid = sp::digest(object);
    Body body;
    body.bytes.assign(object.begin(), object.end());
    EXPECT_EQ(refusal([&] { raw(Method::Put, v + "/objects/" + std::string(64, 'a'), access, body); }).first,
              400);
    raw(Method::Put, v + "/objects/" + oid, access, body);
    EXPECT_EQ(raw(Method::Get, v + "/objects/" + oid, access).view(), object);

    // The two numbers are the revision the commit builds on and the epoch: this one builds on
    // revision 0 in epoch 1 and becomes revision 1. The id is drawn here so that asking for it
    // before the post can give 404.
    sp::Commit commit{new_id(), 0, 1, {oid}, {1, 2, 3}};
    EXPECT_EQ(refusal([&] { call(Method::Get, v + "/commits/" + commit.commit_id, access); }).first, 404);
    auto post = [&](const sp::Commit& c) {
        return run(runtime,
                   t->json<sp::Receipt>(Method::Post, v + "/commits", SecretString(access), JsonBody(c)));
    };
    const sp::Receipt receipt = post(commit);
    EXPECT_EQ(receipt.revision, 1u);
    // The same commit again returns the first receipt. Its base revision 0 is behind the head by
    // now, so the known id has to be recognised before the revision is compared.
    EXPECT_EQ(post(commit), receipt);
    EXPECT_EQ(sp::Receipt::from_json(call(Method::Get, v + "/commits/" + commit.commit_id, access)), receipt);
    // Builds on revision 0 again, but with a new id, so it is no repeat; the head is at 1 and the
    // commit is stale.
    sp::Commit stale{new_id(), 0, 1, {oid}, {4}};
    EXPECT_EQ(refusal([&] { post(stale); }), (std::pair<int, std::string>{409, "STALE_REVISION"}));
    // The base revision 1 is current here, which leaves the epoch, 2 against the head's 1, as the
    // reason for the refusal.
    sp::Commit other_epoch{new_id(), 1, 2, {oid}, {4}};
    EXPECT_EQ(refusal([&] { post(other_epoch); }), (std::pair<int, std::string>{409, "WRONG_EPOCH"}));

    // revision=0 asks for the changes after revision 0. There is one, well under the limit of 100,
    // so the page carries no cursor.
    auto page = run(runtime, t->json<sp::Page>(Method::Get, v + "/changes?epoch=1&revision=0&limit=100",
                                               SecretString(access)));
    ASSERT_EQ(page.data.size(), 1u);
    EXPECT_EQ(page.data[0].receipt, receipt);
    EXPECT_EQ(page.data[0].device_id, device);
    EXPECT_EQ(page.data[0].signed_envelope, commit.signed_envelope);
    EXPECT_FALSE(page.next_cursor);
    EXPECT_EQ(page.head.revision, 1u);

    // Declared outside the block because the rotation further down names this commit as its
    // parent.
    const std::string second_commit = new_id();
    // A reply lost after the commit was applied, with the connection held open: the request is abandoned
    // once the double's log shows it applied, and asking for the commit afterwards finds it applied once.
    {
        sp::Commit next{second_commit, 1, 1, {oid}, {5}};
        // The double applies the commit, then holds the reply back for 20 seconds. The request
        // should end through the cancellation well before that.
        inject(*s, {{"path", v + "/commits"}, {"mode", "apply-then-stall"}, {"stallMs", 20000}});
        async::CancellationToken abandon;
        // Needs its own thread, since run blocks this one until the request ends. It looks up to
        // 600 times with 50 ms between, at least 30 seconds and so longer than the stall.
        std::thread watcher([&] {
            for (int i = 0; i < 600; ++i) {
                bool applied = false;
                // An entry counts only when it also has a status; the commit id alone shows that
                // the request came in, not that it was handled. is_object comes first because
                // value() throws on anything but an object.
                for (const auto& entry : logged(*s, v + "/commits"))
                    applied |= entry["body"].is_object() &&
                               entry["body"].value("commitId", "") == second_commit &&
                               entry.contains("status");
                if (applied)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Also reached when the loop runs out without a match, so the request is cancelled in
            // either case.
            abandon.cancel();
        });
        auto held =
            run(runtime,
                async::until_cancelled(abandon, t->json<sp::Receipt>(Method::Post, v + "/commits",
                                                                     SecretString(access), JsonBody(next))));
        // The watcher uses abandon by reference, so it has to end before the block does.
        watcher.join();
        // An empty result means the cancellation won and no receipt arrived. The commit is then
        // looked up by its id, as a client would have to do.
        EXPECT_FALSE(held);
        EXPECT_EQ(
            sp::Receipt::from_json(call(Method::Get, v + "/commits/" + next.commit_id, access)).revision, 2u);
        std::size_t posted = 0;
        for (const auto& entry : logged(*s, v + "/commits"))
            posted += entry["body"].is_object() && entry["body"].value("commitId", "") == second_commit;
        // One post in the log shows that the transport did not send the commit again by itself.
        EXPECT_EQ(posted, 1u);
    }

    // Faults for the pull checks: a rolled-back head and a corrupted object.
    control(*s, "/__test/head",
            json::Value{{"vaultId", vault}, {"revision", 1}, {"epoch", 1}, {"commitId", commit.commit_id}});
    // The double now reports revision 1 although the journal has reached 2, as a service would
    // that had lost a commit.
    EXPECT_EQ(
        run(runtime, t->json<Data<sp::Head>>(Method::Get, v + "/head", SecretString(access))).data.revision,
        1u);
    // Sending the vault id alone lifts the override, and the head is back at 2. The rotation below
    // builds on that revision.
    control(*s, "/__test/head", json::Value{{"vaultId", vault}});
    EXPECT_EQ(
        run(runtime, t->json<Data<sp::Head>>(Method::Get, v + "/head", SecretString(access))).data.revision,
        2u);
    control(*s, "/__test/object", json::Value{{"vaultId", vault}, {"objectId", oid}, {"hex", "00ff"}});
    // The hex text 00ff is two bytes, and they arrive under the old id. The transport hands them
    // over as they are; comparing content with the digest is up to its caller.
    EXPECT_EQ(raw(Method::Get, v + "/objects/" + oid, access).size(), 2u);

    // A key rotation, re-issuing this device's grant for epoch 2: both signatures are checked, then the
    // inventory lists it and the head moves to the new epoch.
    sp::Rotation rotation;
    // The rotation goes from epoch 1 to 2 and is tied to the current head: revision 2 and the
    // commit that made it. The signer is the grant still in force, not the one being issued.
    rotation.request_id = new_id();
    rotation.vault_id = vault;
    rotation.epoch = 2;
    rotation.base_revision = 2;
    rotation.parent_commit_id = second_commit;
    rotation.signer_grant_id = signed_grant.grant.grant_id;
    // The copy keeps the enrollment and the root public key. With a new id and epoch the old
    // envelope and signature no longer belong to it, so the keys are sealed again and the grant
    // signed again, in that order.
    sp::SignedGrant reissued = signed_grant;
    reissued.grant.grant_id = new_id();
    reissued.grant.epoch = 2;
    reissued.grant.envelope = sp::seal_keys(reissued.grant, keys.span());
    reissued.signature = sp::sign(root_secret, reissued.grant.transcript());
    rotation.recipients = {reissued};
    // Recipients and history are filled in before the signatures, which are both made over the
    // rotation's transcript; a later change to the content would call for new ones.
    rotation.history = sp::digest("h") + sp::digest("i") + sp::digest("j") + std::string(16, '0');
    rotation.root_signature = sp::sign(root_secret, rotation.transcript());
    // Signed with the root secret on purpose, so the root signature is right and only the device
    // signature is wrong.
    rotation.device_signature = sp::sign(root_secret, rotation.transcript());
    EXPECT_EQ(refusal([&] { call_empty(Method::Post, v + "/key-rotations", access, JsonBody(rotation)); }),
              (std::pair<int, std::string>{400, "INVALID_ROTATION_SIGNATURE"}));
    // Only the device signature is replaced. The root signature made earlier still verifies, so
    // the transcript does not cover the signatures themselves.
    rotation.device_signature = sp::sign(signing.span(), rotation.transcript());
    // Runs the client's own check first, against the root key and the signer's grant, so a badly
    // built rotation stops here and is not mistaken for a refusal by the double.
    ASSERT_NO_THROW(rotation.verify(signed_grant.root_public_key, signed_grant));
    call_empty(Method::Post, v + "/key-rotations", access, JsonBody(rotation));
    call_empty(Method::Post, v + "/key-rotations", access, JsonBody(rotation)); // the same request again
    json::Value inventory = call(Method::Get, v + "/key-rotations", access);
    // The request was posted twice but is listed once.
    ASSERT_EQ(inventory["rotations"].size(), 1u);
    EXPECT_EQ(sp::Rotation::from_json(inventory["rotations"][0]), rotation);
    // The reissued grant is the only active one, so it has taken the place of the grant from epoch
    // 1.
    ASSERT_EQ(inventory["active"].size(), 1u);
    EXPECT_EQ(sp::SignedGrant::from_json(inventory["active"][0]), reissued);
    EXPECT_EQ(
        run(runtime, t->json<Data<sp::Head>>(Method::Get, v + "/head", SecretString(access))).data.epoch, 2u);

    // Another account's session sees nothing of this vault.
    const DoubleAccount other = new_account("rc-" + new_id());
    const std::string other_access = sign_in(other, new_id())["accessToken"];
    // 403 and not 401: the other account's token is valid, but this vault is not open to it.
    EXPECT_EQ(refusal([&] { call(Method::Get, v + "/head", other_access); }).first, 403);
}

TEST_F(transport_double, JournalPagesOfAHundred) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    connect(service);
    const DoubleAccount a = new_account("rc-" + new_id());
    const std::string access = sign_in(a, new_id())["accessToken"];
    const std::string vault = new_id();
    const std::string v = "/v1/vaults/" + vault;
    // The first enrollment creates the vault; the journal is then written directly, as a test would to
    // reach the client's pull checks without a second device.
    auto signing = sp::random<sp::kKeySize>();
    call(Method::Post, v + "/enrollments", access,
         json::Value{{"exchangePublicKey", sp::exchange_keypair().public_key},
                     {"requestId", new_id()},
                     {"signingPublicKey", sp::public_key(signing.span())}});
    json::Value changes = json::Value::array();
    // 150 changes make one full page of 100 and a second of 50. Each revision number is hashed
    // into an object id of its own, and % 256 keeps the envelope's element within a byte.
    for (int revision = 1; revision <= 150; ++revision)
        changes.push_back({{"deviceId", new_id()},
                           {"receipt", {{"commitId", new_id()}, {"revision", revision}, {"epoch", 1}}},
                           {"objectIds", json::Value::array({sp::digest(std::to_string(revision))})},
                           {"signedEnvelope", json::Value::array({revision % 256})}});
    control(*s, "/__test/journal", json::Value{{"vaultId", vault}, {"changes", changes}});
    // after is the last revision the caller already has, so the page starts with the one following
    // it.
    auto page = [&](int after) {
        return run(runtime,
                   t->json<sp::Page>(Method::Get,
                                     v + "/changes?epoch=1&revision=" + std::to_string(after) + "&limit=100",
                                     SecretString(access)));
    };
    const sp::Page first = page(0);
    ASSERT_EQ(first.data.size(), 100u);
    EXPECT_EQ(first.data.front().receipt.revision, 1u);
    // The page is full and 50 changes remain, so there is a cursor, and its revision is the last
    // one delivered: 100. The head reports 150 whichever page is asked for, which tells a client
    // how far it has to go.
    ASSERT_TRUE(first.next_cursor);
    EXPECT_EQ(first.next_cursor->revision, 100u);
    EXPECT_EQ(first.head.revision, 150u);
    // Goes on from the cursor's revision and gets 101 to 150. With nothing left after them the
    // cursor is absent, which ends the paging.
    const sp::Page last = page(100);
    ASSERT_EQ(last.data.size(), 50u);
    EXPECT_EQ(last.data.back().receipt.revision, 150u);
    EXPECT_FALSE(last.next_cursor);
    // A client that is already up to date gets an empty page, not a refusal.
    EXPECT_TRUE(page(150).data.empty());
}
