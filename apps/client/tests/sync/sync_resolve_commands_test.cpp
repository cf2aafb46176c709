// The rotate, revoke and resolve kinds of "sync_action" at the command boundary: how they are read, and a
// conflict settled through the command, checked against the vault revision the user's list was read at.
#include "configured_sync.hpp"
#include "tolvane/app/sync/sync.hpp"
#include "tolvane/sync_client/merge.hpp"
#include "tolvane/sync_client/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <string>

namespace tolvane::app {
namespace {

namespace records = vault::records;
namespace merge = sync_client::merge;
using json::Value;
using sync_client::state::Document;
using sync_client::state::State;

// Both values contain SECRET in capitals, so one search of the status text finds either of them if
// it leaks.
constexpr const char* kLocalSecret = "LOCAL-SECRET-7f3a";
constexpr const char* kRemoteSecret = "REMOTE-SECRET-9c1e";

// Adds two things to the configured vault: a way to save conflicts without a server, and the JSON
// of a resolve action.
class sync_resolve_commands : public test::ConfiguredSync {
protected:
    // The number a resolve must quote. A vault save raises it by one, which is why the test below
    // can expect r + 1 after its first choice.
    std::uint64_t revision() { return json::parse(h.ok("vault_snapshot"))["revision"].get<std::uint64_t>(); }

    // A host "web here" whose shared password was changed here; the remote side changed the label and the
    // password too. The sync state holds the conflicts a sync cycle saves for that.
    void save_conflicts() {
        // The records and the sync state are changed in one mutation, so the projection saved as
        // the local side matches the records in the vault.
        auto edit = h.application().bridge().mutate([](records::VaultData& d) {
            records::Identity key;
            key.id = records::Text(std::string(32, '2'));
            key.name = records::Text("deploy password");
            key.kind = records::Text("password");
            key.secret = records::Text(kLocalSecret);
            key.sync_secret = true;
            d.identities.push_back(key);
            records::Host web;
            web.id = records::Text(std::string(32, '1'));
            web.version = 1;
            web.label = records::Text("web here");
            web.address = records::Text("10.0.0.5");
            web.identity_id = key.id;
            d.hosts.push_back(web);

            // Projected after both records are in place. Label and secret then differ on all three
            // sides ("web", "web here", "web there" for the label), so neither side's change can
            // win by itself and the merge reports two conflicts.
            Value local = merge::project(d);
            Value base = local, remote = local;
            base["hosts"][0]["label"] = "web";
            base["identities"][0]["secret"] = "base-secret";
            remote["hosts"][0]["label"] = "web there";
            remote["identities"][0]["secret"] = kRemoteSecret;
            // The conflict list comes from the real merge and is not written by hand. The tests
            // rely on its order: the host's label is index 0 and the identity's secret is index 1.
            merge::Merged merged = merge::merge(base, local, remote);
            State s = State::decode(d.sync_state.view());
            s.base = Document(base);
            s.remote = Document(remote);
            // Branches takes the merged document, the local side, the remote side and then the
            // conflicts. The two moves take different members of the merge result, so neither
            // disturbs the other.
            s.conflict = sync_client::state::Branches{Document(std::move(merged.document)), Document(local),
                                                      Document(remote), std::move(merged.conflicts)};
            s.stage = "Conflict needs review";
            d.sync_state = s.encode();
        });
        // Waits until the mutation has finished; get() also rethrows an exception from it, so a
        // broken setup fails the test here.
        boost::asio::co_spawn(h.application().runtime().executor(), std::move(edit), boost::asio::use_future)
            .get();
    }

    // Builds the arguments as text: the index points into the list of open conflicts, remote picks
    // the side, and expected is the revision at which that list was read.
    std::string resolve(std::uint64_t index, bool remote, std::uint64_t expected) {
        return R"({"action":{"kind":"resolve","index":)" + std::to_string(index) + R"(,"remote":)" +
               (remote ? "true" : "false") + R"(,"expected_revision":)" + std::to_string(expected) + "}}";
    }
};

TEST_F(sync_resolve_commands, PayloadKeysAreReadInSnakeCase) {
    const std::string prefix = "invalid args `action` for command `sync_action`: ";
    // Each row pairs an action with the part of the sentence that identifies its refusal: a
    // missing field, an unknown field, a wrong type or an unknown kind. The camelCase spellings
    // must be refused by name, not read as the snake_case ones.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"kind":"resolve","index":0,"remote":true})", "`expected_revision`"},
        {R"({"kind":"resolve","index":0,"remote":true,"expectedRevision":1})", "`expectedRevision`"},
        {R"({"kind":"resolve","index":-1,"remote":true,"expected_revision":1})", "expected u64"},
        {R"({"kind":"resolve","index":0,"remote":"yes","expected_revision":1})", "expected a boolean"},
        {R"({"kind":"revoke"})", "`device_id`"},
        {R"({"kind":"revoke","deviceId":"00"})", "`deviceId`"},
        {R"({"kind":"Rotate"})", "unknown variant `Rotate`"},
    };
    const std::uint64_t start = marker();
    for (const auto& [action, names] : refused) {
        const std::string sentence = h.err("sync_action", std::string(R"({"action":)") + action + "}");
        EXPECT_EQ(sentence.rfind(prefix, 0), 0u) << sentence;
        EXPECT_NE(sentence.find(names), std::string::npos) << sentence;
    }
    EXPECT_EQ(marker(), start) << "an action that does not parse never reaches the operation";

    // Read, they reach their flows: without a session the rotation stops before any request.
    EXPECT_EQ(h.err("sync_action", R"({"action":{"kind":"rotate","extra":1}})"), "Sign in first");
    // The missing session is what gets answered, although 00 is a very short device id.
    EXPECT_EQ(h.err("sync_action", R"({"action":{"kind":"revoke","device_id":"00"}})"), "Sign in first");
    // The current revision is quoted, so the refusal can only come from the missing conflicts.
    // Unlike the two kinds above, this one does not ask for a session.
    EXPECT_EQ(h.err("sync_action", resolve(0, true, revision())), "No saved conflicts");
    // Three actions were parsed and reached the operation, so the marker rose by three although
    // each of them failed.
    EXPECT_EQ(marker(), start + 3);
}

TEST_F(sync_resolve_commands, ChoicesAreMadeOnTheListTheUserSaw) {
    save_conflicts();
    const std::string listed = h.ok("sync_status");
    const Value view = json::parse(listed);
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(view["conflicts"].size(), 2u);
    EXPECT_EQ(
        json::dump(view["conflicts"][0]),
        R"({"collection":"hosts","deletion":false,"fields":["label"],"id":")" + std::string(32, '1') +
            R"(","label":"web here","localSummary":"label: web here","remoteSummary":"label: web there"})");
    EXPECT_EQ(view["conflicts"][1]["fields"], Value::array({"secret"}));
    EXPECT_EQ(view["conflicts"][1]["localSummary"], "secret: hidden saved credential");
    EXPECT_EQ(view["conflicts"][1]["remoteSummary"], "secret: hidden saved credential");
    // The search is case-sensitive: the field name "secret" and the summary text do not match it,
    // while either password would.
    EXPECT_EQ(listed.find("SECRET"), std::string::npos) << "neither password is shown";

    const std::uint64_t r = revision();
    // One revision too old and one too new: the quoted number must equal the current one, not
    // merely reach it.
    for (std::uint64_t stale : {r - 1, r + 1})
        EXPECT_EQ(h.err("sync_action", resolve(1, false, stale)),
                  "Conflicts changed; reload before choosing a version");
    EXPECT_EQ(h.ok("sync_status"), listed) << "a refused choice changes nothing";
    EXPECT_EQ(revision(), r);

    // This device's password; the label is still open. The choice is a vault save of its own.
    Value reply = json::parse(h.ok("sync_action", resolve(1, false, r)));
    // One conflict is still open, so the stage stays as it was.
    EXPECT_EQ(reply[0]["stage"], "Conflict needs review");
    ASSERT_EQ(reply[0]["conflicts"].size(), 1u);
    EXPECT_EQ(reply[0]["conflicts"][0]["fields"], Value::array({"label"}));
    // The reply is a pair: the sync status first, then the vault snapshot with the revision that
    // the next choice must quote.
    EXPECT_EQ(reply[1]["revision"], r + 1);
    // Index 0 is still a valid conflict, but r was used up by the choice just made. Without this
    // refusal an index from the old list could settle a different conflict in the shortened one.
    EXPECT_EQ(h.err("sync_action", resolve(0, true, r)),
              "Conflicts changed; reload before choosing a version");

    // With the secret settled, the label is the only row left, at index 0. Taking the remote side
    // empties the list and moves the stage on.
    reply = json::parse(h.ok("sync_action", resolve(0, true, r + 1)));
    EXPECT_EQ(reply[0]["stage"], "Resolved; sync to publish");
    EXPECT_TRUE(reply[0]["conflicts"].empty());
    // The choice reaches the vault's records, not only the sync state, and the host keeps its link
    // to the identity.
    EXPECT_EQ(reply[1]["hosts"][0]["label"], "web there");
    EXPECT_EQ(reply[1]["hosts"][0]["identityId"], std::string(32, '2'));

    // The secret is read from the open vault itself and copied out as a string, so the result does
    // not depend on the vault's data after the callback returns.
    auto read = h.application().bridge().with_open_vault(
        [](Unlocked& vault) { return std::string(vault.data().identities.at(0).secret.view()); });
    EXPECT_EQ(
        boost::asio::co_spawn(h.application().runtime().executor(), std::move(read), boost::asio::use_future)
            .get(),
        kLocalSecret)
        << "the password chosen first survived the last choice";
}

} // namespace
} // namespace tolvane::app
