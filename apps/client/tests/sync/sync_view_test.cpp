/*
 * Checks how a saved sync state turns into what the user sees. One test hands hand-built branches
 * straight to the function that makes the conflict rows; the others store a state in a real vault
 * and read it back through the sync_status command. Both routes use the same branches, so a row's
 * index means the same conflict in either. A state is normally edited by decoding, changing and
 * encoding it, but one test writes raw text to get a state that cannot be decoded.
 */
#include "../app_fixture.hpp"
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
using sync_client::state::State;

// Runs a coroutine on the application's executor and blocks until it ends, rethrowing its
// exception. Call it from the test's thread: waiting on the executor's own thread could block the
// work being waited for.
template <class T> T run(Application& application, Awaitable<T> awaitable) {
    return boost::asio::co_spawn(application.runtime().executor(), std::move(awaitable),
                                 boost::asio::use_future)
        .get();
}

// A 32-character id made of one repeated digit, so records in expected texts are easy to tell
// apart.
std::string hex_id(char digit) {
    return std::string(32, digit);
}

// The address is fixed, so two hosts built with the same id and label differ only in their notes.
records::Host host(std::string id, std::string_view label, std::string_view notes) {
    records::Host h;
    h.id = records::Text(id);
    h.label = records::Text(label);
    h.address = records::Text("10.0.0.5");
    h.notes = records::Text(notes);
    return h;
}

// The name is fixed too, so both sides of the conflict carry the same label and only the secret
// differs.
records::Identity identity(std::string id, std::string_view secret) {
    records::Identity i;
    i.id = records::Text(id);
    i.name = records::Text("deploy key");
    i.kind = records::Text("password");
    i.secret = records::Text(secret);
    i.sync_secret = true;
    return i;
}

// Two sides of a merge: a host whose notes both changed, a shared identity whose secret both changed, and
// a group that the remote side deleted.
sync_client::state::Branches branches() {
    records::VaultData local, remote;
    // The line feed, the tab and the DEL character are there to be stripped from the summary, and
    // the 300 letters to push it over the length limit.
    std::string long_notes = "first line\nsecond\tline\x7f";
    long_notes += std::string(300, 'n');
    local.hosts.push_back(host(hex_id('1'), "web", long_notes));
    remote.hosts.push_back(host(hex_id('1'), "web", "short"));
    local.identities.push_back(identity(hex_id('2'), "LOCAL-SECRET"));
    remote.identities.push_back(identity(hex_id('2'), "REMOTE-SECRET"));
    // Added to the local side only; its absence from the remote side is what the deletion row
    // describes.
    records::Group g;
    g.id = records::Text(hex_id('3'));
    g.label = records::Text("prod");
    local.groups.push_back(g);

    sync_client::state::Branches b;
    b.local = sync_client::state::Document(merge::project(local));
    b.remote = sync_client::state::Document(merge::project(remote));
    b.merged = b.local;
    // Written by hand rather than merged, so one set covers four kinds of row: plain fields, a
    // secret, a deletion, and the workspace row, whose id names no record. The order here is the
    // order of the rows.
    b.conflicts = {{"hosts", hex_id('1'), {"label", "notes"}, false},
                   {"identities", hex_id('2'), {"secret"}, false},
                   {"groups", hex_id('3'), {}, true},
                   {"workspace", "relationships", {"Cross-record relationships"}, false}};
    return b;
}

TEST(SyncConflictViews, LabelsAndSummariesOfBothSides) {
    const auto rows = sync::conflict_views(branches());
    ASSERT_EQ(rows.size(), 4u);

    EXPECT_EQ(rows[0].label, "web");
    // Cleaning comes before cutting: the text without control characters starts with 20
    // characters, leaving room for 140 of the letters in 160. Cutting first would have left only
    // 137.
    const std::string cleaned_notes = "first linesecondline" + std::string(140, 'n');
    EXPECT_EQ(rows[0].local_summary, "label: web; notes: " + cleaned_notes)
        << "control characters removed, the value cut to 160 characters";
    EXPECT_EQ(rows[0].remote_summary, "label: web; notes: short");

    // The row is named by the identity's name, and its two summaries are identical, so they do not
    // even tell whether the secrets differ.
    EXPECT_EQ(rows[1].label, "deploy key");
    EXPECT_EQ(rows[1].local_summary, "secret: hidden saved credential");
    EXPECT_EQ(rows[1].remote_summary, "secret: hidden saved credential");

    // The remote side has no such group, so the label comes from the local one. The conflict lists
    // no fields, yet the surviving side still shows its label.
    EXPECT_EQ(rows[2].label, "prod");
    EXPECT_EQ(rows[2].local_summary, "label: prod");
    EXPECT_EQ(rows[2].remote_summary, "Deleted");

    // This row stands for links between records, so each side is summed up by counts. The remote
    // side has no groups because its one group was deleted.
    EXPECT_EQ(rows[3].label, "Related records");
    EXPECT_EQ(rows[3].local_summary, "1 hosts, 1 groups, 0 saved commands");
    EXPECT_EQ(rows[3].remote_summary, "1 hosts, 0 groups, 0 saved commands");
}

// An application with an open vault whose sync state a test may change directly.
class SyncStatus : public ::testing::Test {
protected:
    // Creating the vault also leaves it open, so the tests can go straight to the sync commands.
    void SetUp() override { harness_.ok("vault_create", R"({"password":"correct horse battery"})"); }

    // Decodes, edits and encodes inside one mutation, so the saved state is one the encoder
    // produced.
    void edit_state(std::function<void(State&)> edit) {
        run(harness_.application(), harness_.application().bridge().mutate([edit](records::VaultData& d) {
            State state = State::decode(d.sync_state.view());
            edit(state);
            d.sync_state = state.encode();
        }));
    }
    // Stores the text as it is, without the encoder, which would not write a malformed state.
    void set_text(std::string text) {
        run(harness_.application(), harness_.application().bridge().mutate([text](records::VaultData& d) {
            d.sync_state = records::Text(text);
        }));
    }

    // Declared before the harness, so the directory exists before the application starts and is
    // removed only after it has stopped.
    test::TempDir dir_;
    test::Harness harness_{dir_.path()};
};

// A script of the page cannot choose where the vault is synced to by itself.
TEST_F(SyncStatus, APageCallConfiguresOnlyWithTheUsersActivation) {
    const std::string configuration =
        R"({"configuration":{"server":"https://127.0.0.1:8443","caPem":"","accountName":"alice"}})";
    // The last argument says whether the user acted. The two calls are otherwise identical, so the
    // flag alone decides, and the status read between them shows that the refused call saved
    // nothing.
    EXPECT_EQ(harness_.page_call("sync_configure", configuration, false).text(), sync::kAddressNeedsUser);
    EXPECT_EQ(json::parse(harness_.ok("sync_status"))["configured"], false);
    Outcome configured = harness_.page_call("sync_configure", configuration, true);
    ASSERT_TRUE(configured.ok()) << configured.text();
    EXPECT_EQ(json::parse(configured.text())["server"], "https://127.0.0.1:8443");
}

TEST_F(SyncStatus, ShowsTheSavedEnrollmentAndConflicts) {
    harness_.ok("sync_configure",
                R"({"configuration":{"server":"https://127.0.0.1:8443","caPem":"","accountName":"alice"}})");
    sync_protocol::Enrollment enrollment{hex_id('a'),  hex_id('b'),          hex_id('c'),
                                         hex_id('d'),  std::string(64, 'e'), std::string(64, 'f'),
                                         1'900'000'000};
    // Capturing by reference is fine here because edit_state returns only after the mutation has
    // run.
    edit_state([&](State& s) {
        s.enrollment = enrollment;
        s.conflict = branches();
        s.stage = "Conflict needs review";
        s.revision = 7;
    });
    const Value view = json::parse(harness_.ok("sync_status"));
    // The status shows the digest of the enrollment, computed from the saved fields.
    EXPECT_EQ(view["enrollmentFingerprint"], enrollment.digest());
    EXPECT_EQ(view["stage"], "Conflict needs review");
    EXPECT_EQ(view["revision"], 7);
    ASSERT_EQ(view["conflicts"].size(), 4u);
    EXPECT_EQ(json::dump(view["conflicts"][2]),
              R"({"collection":"groups","deletion":true,"fields":[],"id":")" + hex_id('3') +
                  R"(","label":"prod","localSummary":"label: prod","remoteSummary":"Deleted"})");
    const std::string text = harness_.ok("sync_status");
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << "a conflict row never shows a credential";
    EXPECT_LT(text.find("\"conflicts\""), text.find("\"collection\"")) << "the view keeps its key order";
}

TEST_F(SyncStatus, ABrokenStateIsReportedWithoutItsText) {
    harness_.ok("sync_configure",
                R"({"configuration":{"server":"https://127.0.0.1:8443","caPem":"","accountName":"alice"}})");
    // Starts from a valid saved state, so that the damaged member is the only thing wrong with it.
    std::string broken;
    run(harness_.application(), harness_.application().bridge().with_open_vault([&](Unlocked& vault) {
        broken = std::string(vault.data().sync_state.view());
        return 0;
    }));
    const std::string secret = "TOKEN-" + std::string(58, '7');
    // The replaced text is 13 characters long. If the encoding ever lacked it, find would return
    // npos and replace would throw, so the test cannot pass without the damage.
    broken.replace(broken.find("\"tokens\":null"), 13, "\"tokens\":\"" + secret + "\"");
    set_text(broken);
    const std::string sentence = harness_.err("sync_status");
    // Comparing the whole sentence proves that the token text is not quoted in it.
    EXPECT_EQ(sentence, "invalid type: string, expected struct Tokens");
    EXPECT_EQ(harness_.err(
                  "sync_configure",
                  R"({"configuration":{"server":"https://127.0.0.1:8443","caPem":"","accountName":"bob"}})"),
              "Sync is already configured for this vault")
        << "a broken state is never replaced";
}

} // namespace
} // namespace tolvane::app
