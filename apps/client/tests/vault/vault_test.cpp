// The vault commands through the command table, on real vault files. Every create and unlock costs one
// Argon2id derivation, so the suites share their vaults and walk through states in order.

#include "../app_fixture.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/sync/sync.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/edits.hpp"
#include "tolvane/common/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <regex>

using namespace tolvane;
using namespace tolvane::app;
using tolvane::app::test::unlock_args;
namespace records = tolvane::vault::records;

namespace {

// create_args and the restore test splice this into JSON text without escaping, so it must not
// hold a quote or a backslash.
constexpr const char* kPassphrase = "correct horse battery";

std::string create_args() {
    return std::string(R"({"password":")") + kPassphrase + "\"}";
}

json::Value parsed(const std::string& text) {
    return json::parse(text);
}

// Takes the JSON text of a snapshot, not a parsed value. Tests compare revisions relative to an
// earlier reading, because the vault is shared and each earlier save has already moved the number.
std::uint64_t revision_of(const std::string& snapshot) {
    return parsed(snapshot)["revision"].get<std::uint64_t>();
}

// Starts the coroutine on the application's executor and blocks the test thread until it ends. An
// exception thrown inside comes out of get(), which is how the stale note below reaches its catch
// block. Calling this from a runtime thread would block that thread while it waits for its own
// work.
template <class T> T run(Application& application, Awaitable<T> awaitable) {
    return boost::asio::co_spawn(application.runtime().executor(), std::move(awaitable),
                                 boost::asio::use_future)
        .get();
}

// Arguments for saving a new host: the empty id and version 0 mark it as not yet stored. The extra
// text lands after the closing brace of "host", so it must start with a comma and adds a sibling
// argument: ,"credential":{...} gives {"host":{...},"credential":{...}}.
std::string host_args(std::string_view extra = "") {
    return std::string(R"({"host":{"id":"","version":0,"label":"web","address":"10.0.0.5","port":null,)"
                       R"("username":"deploy","identityId":null,"groupId":null,"tags":[],"notes":""})") +
           std::string(extra) + "}";
}

// One vault created for the whole suite.
class Vault : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The whole create reply is kept because the
    // first test checks it and the last one takes the recovery key from it. The tests then add to
    // the same vault, so none of them may assume it is still empty.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        harness_ = new test::Harness(dir_->path());
        created_ = new std::string(harness_->ok("vault_create", create_args()));
    }
    // The harness goes before the directory, since the application it holds works on files there.
    static void TearDownTestSuite() {
        delete harness_;
        delete dir_;
        delete created_;
    }

    test::Harness& h() { return *harness_; }
    std::filesystem::path vault_file() { return dir_->path() / "user-vault.json"; }
    // The reply is kept as raw text, so comparing two of them also compares member order and
    // spelling.
    std::string current() { return h().ok("vault_snapshot"); }

    // Held as static pointers so that SetUpTestSuite decides when the application starts; plain
    // static objects would be built before the test run begins.
    static test::TempDir* dir_;
    static test::Harness* harness_;
    static std::string* created_;
};

test::TempDir* Vault::dir_ = nullptr;
test::Harness* Vault::harness_ = nullptr;
std::string* Vault::created_ = nullptr;

} // namespace

// Reads the stored create reply and not the live vault, so the result holds even after other tests
// have saved hosts.
TEST_F(Vault, CreateRepliesWithTheRecoveryKeyAndAnEmptyVaultAtRevisionOne) {
    auto reply = parsed(*created_);
    EXPECT_TRUE(std::regex_match(reply["recovery"].get<std::string>(),
                                 std::regex("recovery-v1:[0-9a-f]{32}:[0-9a-f]{64}")));
    // Parsing and dumping again puts the members in alphabetical order, so this pins the content
    // only. The text search after it pins the order in which the reply itself sends them, hosts
    // first and revision last.
    EXPECT_EQ(json::dump(reply["snapshot"]),
              R"({"groups":[],"hosts":[],"identities":[],"layouts":[],"revision":1,"snippets":[]})");
    EXPECT_NE(
        created_->find(R"("snapshot":{"hosts":[],"groups":[],"identities":[],"snippets":[],"layouts":[],)"
                       R"("revision":1})"),
        std::string::npos);
}

// Follows a typed password through a host save: it has to come back as a separate identity that
// the host refers to by id, while the password itself appears neither in the reply nor as plain
// text in the vault file.
TEST_F(Vault, TypedPasswordBecomesAnIdentityWhoseSecretNeverLeaves) {
    // The generated suffix makes the secret distinct, so the searches below look for a text that
    // nothing else in the shared vault holds.
    std::string secret = "s3cret-pw-" + new_id();
    std::string reply = h().ok("vault_save_host", host_args(R"(,"credential":{"kind":"password","secret":")" +
                                                            secret + R"(","passphrase":""})"));
    auto snapshot = parsed(reply);
    // A newly saved host is read from the end of the list; several tests here rely on that order
    // to find their own host among earlier ones.
    const auto& saved = snapshot["hosts"].back();
    EXPECT_EQ(saved["version"], 1);
    std::string identity_id = saved["identityId"].get<std::string>();
    // Without this flag the loop would pass silently when no identity carries the id that the host
    // names.
    bool found = false;
    for (const auto& identity : snapshot["identities"]) {
        if (identity["id"] == identity_id) {
            found = true;
            // Comparing the complete object, not single members, also fails if an extra member
            // such as the secret shows up. The identity takes its name from the host's label,
            // "web", and starts out with syncSecret false.
            EXPECT_EQ(json::dump(identity),
                      R"({"id":")" + identity_id + R"(","kind":"password","name":"web","syncSecret":false})");
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(reply.find(secret), std::string::npos);
    EXPECT_EQ(test::read_file(vault_file()).find(secret), std::string::npos);
    // The reply to a save is the same text as a snapshot asked for afterwards, so a caller need
    // not fetch one.
    EXPECT_EQ(current(), reply);
}

// Two saves quote the same revision N. The first is accepted and moves the vault to N + 1, which
// makes the second stale; the refusal must leave the revision at N + 1.
TEST_F(Vault, StaleLayoutSaveIsRefused) {
    auto before = revision_of(current());
    // The empty id asks for a new layout. The tab's hostId is made up and belongs to no host saved
    // here, yet the save is accepted.
    std::string layout =
        R"({"id":"","label":"work","tabs":[{"hostId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","title":"t"}],"activeTab":0,"panes":null,"orientation":"columns",)"
        R"("ratio":50})";
    auto saved = h().ok("vault_save_layout",
                        R"({"layout":)" + layout + R"(,"revision":)" + std::to_string(before) + "}");
    EXPECT_EQ(revision_of(saved), before + 1);
    EXPECT_EQ(h().err("vault_save_layout",
                      R"({"layout":)" + layout + R"(,"revision":)" + std::to_string(before) + "}"),
              "Vault changed; reopen the editor or preview before saving");
    EXPECT_EQ(revision_of(current()), before + 1);
}

// The host is saved at version 1, and the failing deletes must all leave it there, because the
// final delete quotes version 1 and has to succeed. Version 0 is well formed but stale, and an
// unknown id has an error of its own.
TEST_F(Vault, DeleteHostQuotesTheHostsVersion) {
    auto snapshot = parsed(h().ok("vault_save_host", host_args()));
    std::string id = snapshot["hosts"].back()["id"].get<std::string>();
    EXPECT_EQ(h().err("vault_delete_host", R"({"id":")" + id + R"(","version":0})"),
              "Host changed; reload before deleting");
    EXPECT_EQ(h().err("vault_delete_host", R"({"id":")" + std::string(32, 'f') + R"(","version":1})"),
              "Host not found");
    // A negative number and a quoted number are turned down while the arguments are read. The
    // message names the argument, the command and the type it expected, and tells a wrong value
    // apart from a wrong type.
    EXPECT_EQ(
        h().err("vault_delete_host", R"({"id":")" + id + R"(","version":-1})"),
        "invalid args `version` for command `vault_delete_host`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(
        h().err("vault_delete_host", R"({"id":")" + id + R"(","version":"1"})"),
        "invalid args `version` for command `vault_delete_host`: invalid type: string \"1\", expected u64");
    auto after = h().ok("vault_delete_host", R"({"id":")" + id + R"(","version":1})");
    // Searching the whole reply also shows that no other list still refers to the deleted host.
    EXPECT_EQ(after.find(id), std::string::npos);
}

// A host save needs no revision by itself, as the other tests show, but once shareCredential is
// present it must quote the vault's current one. With the vault at N, quoting N - 1 is refused and
// quoting N is accepted.
TEST_F(Vault, SharingNamesTheRevisionOnlyWhenGiven) {
    auto snapshot =
        parsed(h().ok("vault_save_host", host_args(R"(,"credential":{"kind":"password","secret":"pw",)"
                                                   R"("passphrase":""})")));
    auto saved = snapshot["hosts"].back();
    auto revision = snapshot["revision"].get<std::uint64_t>();
    std::string stale =
        R"(,"shareCredential":{"enabled":true,"expectedRevision":)" + std::to_string(revision - 1) + "}";
    // The host is sent back as it was stored, with its id, version 1 and identityId. The stale
    // attempt changes nothing, so the same text is still current for the accepted one.
    std::string host = json::dump(saved);
    EXPECT_EQ(h().err("vault_save_host", R"({"host":)" + host + stale + "}"),
              "Vault changed; reopen the editor or preview before saving");
    auto shared =
        parsed(h().ok("vault_save_host", R"({"host":)" + host +
                                             R"(,"shareCredential":{"enabled":true,"expectedRevision":)" +
                                             std::to_string(revision) + "}}"));
    for (const auto& identity : shared["identities"]) {
        if (identity["id"] == saved["identityId"]) {
            EXPECT_EQ(identity["syncSecret"], true);
        }
    }
    // The two calls below fail on a missing member while their arguments are read, so it does not
    // matter that the host text in the first was already used for a save.
    EXPECT_EQ(
        h().err("vault_save_host", R"({"host":)" + host + R"(,"shareCredential":{"enabled":true}})"),
        "invalid args `shareCredential` for command `vault_save_host`: missing field `expectedRevision`");
    EXPECT_EQ(h().err("vault_save_host", host_args(R"(,"credential":{"kind":"password","secret":"x"})")),
              "invalid args `credential` for command `vault_save_host`: missing field `passphrase`");
}

// One edit fails on its identity kind, the other on a parent group that does not exist. The file's
// bytes are compared as well as the snapshot, because a snapshot leaves out parts of the document
// and would not show a change in those.
TEST_F(Vault, RefusedEditLeavesDocumentRevisionAndFileAlone) {
    auto before = current();
    auto bytes = test::read_file(vault_file());
    EXPECT_EQ(h().err("vault_save_host",
                      host_args(R"(,"credential":{"kind":"token","secret":"x","passphrase":""})")),
              "Unsupported identity type");
    // Checks only that there is some error text; the wording is left open here.
    EXPECT_EQ(h().err("vault_save_group", R"({"group":{"id":"","label":"g","parentId":")" +
                                              std::string(32, 'd') +
                                              R"(","username":null,"port":null,"identityId":null}})")
                  .empty(),
              false);
    EXPECT_EQ(current(), before);
    EXPECT_EQ(test::read_file(vault_file()), bytes);
}

// Unlike a host, an unknown snippet id is no error: the delete goes through, and the revision
// still rises by one. A snippet sent with an empty id is given a proper identifier when it is
// saved.
TEST_F(Vault, SnippetDeleteOfUnknownIdStillSaves) {
    auto before = revision_of(current());
    auto after = h().ok("vault_delete_snippet", R"({"id":"not-there"})");
    EXPECT_EQ(revision_of(after), before + 1);
    auto saved = parsed(
        h().ok("vault_save_snippet", R"({"snippet":{"id":"","label":"list","command":"ls","tags":[]}})"));
    EXPECT_TRUE(records::is_identifier(saved["snippets"].back()["id"].get<std::string>()));
}

// Plants recognisable texts in parts of the document that a snapshot must leave out, then searches
// the reply of an ordinary save for each of them.
TEST_F(Vault, SnapshotCarriesNoSecretsTrustsOrDeviceLocalTexts) {
    auto& bridge = h().application().bridge();
    // Edits the document directly, since the trust, the sync state and the agent history are not
    // among the arguments of the save below. run() waits for the edit to finish, so the save that
    // follows already sees the planted values.
    run(h().application(), bridge.mutate([](records::VaultData& d) {
        records::Trust trust;
        trust.address = records::Text("10.9.9.9");
        trust.port = 22;
        trust.algorithm = records::Text("ssh-ed25519");
        trust.fingerprint = records::Text("SHA256:planted-fingerprint");
        d.trusts.push_back(trust);
        d.sync_state = records::Text("planted-sync-state");
        d.agent_history = records::Text("planted-history");
    }));
    std::string reply =
        h().ok("vault_save_host", host_args(R"(,"credential":{"kind":"password",)"
                                            R"("secret":"planted-secret","passphrase":"planted-pp"})"));
    // The text after the comparison names the value that leaked, which the loop would otherwise
    // hide.
    for (const char* planted : {"planted-fingerprint", "planted-sync-state", "planted-history",
                                "planted-secret", "planted-pp", "10.9.9.9"})
        EXPECT_EQ(reply.find(planted), std::string::npos) << planted;
}

// The backup reply is a JSON string holding the vault file's text, so one parse gives the file's
// exact bytes. Restoring it elsewhere must give both the same snapshot and an identical file.
TEST_F(Vault, BackupIsTheFileAndRestoresIntoAFreshDirectoryOnly) {
    auto backup = parsed(h().ok("vault_backup")).get<std::string>();
    EXPECT_EQ(backup, test::read_file(vault_file()));
    auto snapshot = current();

    // The backup is JSON itself, so it is dumped as a string value to escape its quotes before it
    // is placed inside the arguments.
    std::string restore = R"({"backup":)" + json::dump(json::Value(backup)) + R"(,"secret":")" + kPassphrase +
                          R"(","recovery":false})";
    EXPECT_EQ(h().err("vault_restore", restore), "Restore requires a fresh vault location");

    // Declared before the second harness so that the directory outlives the application using it.
    test::TempDir other;
    test::Harness fresh(other.path());
    EXPECT_EQ(fresh.ok("vault_restore", restore), snapshot);
    EXPECT_EQ(test::read_file(other.path() / "user-vault.json"), backup);
}

// Last in the suite: the lock and the two unlocks.
TEST_F(Vault, ZLockThenUnlockWithPassphraseOrRecoveryKeyGivesTheSameDocument) {
    auto before = current();
    // Kept for the note further down as well as for the next check. Each lock adds 2 and an unlock
    // adds nothing, so by then the current epoch is this value plus 4.
    auto epoch = h().application().bridge().lock_epoch();
    EXPECT_EQ(h().ok("vault_lock"), "null");
    EXPECT_EQ(h().application().bridge().lock_epoch(), epoch + 2);
    // With the vault locked, commands that need the document refuse, while startup_status still
    // answers and tells an existing vault from an open one.
    EXPECT_EQ(h().err("vault_snapshot"), "Vault is locked");
    EXPECT_EQ(h().err("vault_backup"), "Vault is locked");
    EXPECT_EQ(h().ok("startup_status"),
              R"({"vaultExists":true,"locked":true,"fixtureMode":false,"fixtureKind":null})");
    EXPECT_EQ(h().ok("vault_unlock", unlock_args(kPassphrase, false)), before);
    EXPECT_EQ(h().ok("vault_lock"), "null");
    // The recovery key was given in the create reply. The flag true in the unlock arguments says
    // that the secret is this key and not the passphrase.
    std::string recovery = parsed(*created_)["recovery"].get<std::string>();
    EXPECT_EQ(h().ok("vault_unlock", unlock_args(recovery, true)), before);
    EXPECT_EQ(h().ok("startup_status"),
              R"({"vaultExists":true,"locked":false,"fixtureMode":false,"fixtureKind":null})");

    // An agent's note captured its epoch before the locks: refused, the library unchanged; the same note
    // through the command is saved.
    records::Snippet note;
    note.label = records::Text("finding");
    note.kind = records::Text("note");
    note.notes = records::Text("disk almost full");
    auto& application = h().application();
    auto library = parsed(current())["snippets"];
    try {
        run(application, application.bridge().save_snippet_in_epoch(note, epoch));
        // ADD_FAILURE records the failure and lets the test go on; FAIL would return here and skip
        // the remaining checks.
        ADD_FAILURE() << "stale note saved";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Vault changed; review a new note request");
    }
    EXPECT_EQ(parsed(current())["snippets"], library);
    // Only the epoch differs from the refused call, so the refusal came from the epoch and not
    // from the note's content.
    run(application, application.bridge().save_snippet_in_epoch(note, application.bridge().lock_epoch()));
    EXPECT_EQ(parsed(current())["snippets"].size(), library.size() + 1);

    // The file changed behind the application's back: backups and saves are refused, the open vault keeps
    // its document.
    auto snapshot = current();
    // A trailing space leaves the JSON valid but changes the bytes, so the refusals below come
    // from noticing a different file and not from failing to parse it. This has to stay the final
    // step: a later test in the suite would find its saves refused.
    test::write_file(vault_file(), test::read_file(vault_file()) + " ");
    EXPECT_EQ(h().err("vault_backup"), "Vault changed; unlock again before backup");
    EXPECT_EQ(h().err("vault_delete_snippet", R"({"id":"x"})"),
              "Vault changed on disk; reload before saving");
    EXPECT_EQ(current(), snapshot);
}

// A page script with no click or key press of the user behind it cannot send a saved password to a server
// it names: no quick start with a saved identity, no new address for a host that keeps one, no trust in a
// server's key, no device approval. The same calls with the user's activation reach the commands' own work.
TEST(SavedIdentity, APageScriptSendsItNowhereWithoutTheUser) {
    test::TempDir dir;
    test::Harness h(dir.path());
    h.ok("vault_create", create_args());
    auto snapshot = parsed(h.ok(
        "vault_save_host", host_args(R"(,"credential":{"kind":"password","secret":"pw","passphrase":""})")));
    const std::string identity = snapshot["identities"].back()["id"].get<std::string>();
    json::Value host = snapshot["hosts"].back();
    // Makes a call as the page would, with or without the user's activation, and folds the outcome
    // into one string: "ok" for success, otherwise the error text.
    auto page = [&](std::string_view name, const std::string& args, bool activation) {
        Outcome outcome = h.page_call(name, args, activation);
        return outcome.ok() ? std::string("ok") : std::string(outcome.text());
    };

    // Only the address differs from the stored host, which still names its identity. The refused
    // save must leave the old address and version in place, so the very same arguments succeed
    // once activation is given.
    host["address"] = "evil.example";
    const std::string moved = R"({"host":)" + json::dump(host) + "}";
    EXPECT_EQ(page("vault_save_host", moved, false), edits::kIdentityEndpointNeedsUser);
    EXPECT_EQ(parsed(h.ok("vault_snapshot"))["hosts"].back()["address"], "10.0.0.5");
    EXPECT_EQ(page("vault_save_host", moved, true), "ok");

    // The same target is used with and without activation, but the activated call names an
    // identity that does not exist. It gets past the activation check and ends at the lookup, so
    // the test never has to open a connection.
    const std::string quick =
        R"({"target":{"address":"127.0.0.1","port":1,"username":"u"},"identityId":")" + identity + R"("})";
    EXPECT_EQ(page("session_quick_start", quick, false), kSavedIdentityNeedsUser);
    EXPECT_EQ(page("session_quick_start",
                   R"({"target":{"address":"127.0.0.1","port":1,"username":"u"},"identityId":")" +
                       std::string(32, 'f') + R"("})",
                   true),
              "Saved identity not found");

    // No session has the id "x", so "Session not found" shows that a call passed the activation
    // check and reached the search for the session.
    const std::string decide =
        R"({"id":"x","fingerprint":"SHA256:x","allow":true,"remember":true,"replace":true})";
    EXPECT_EQ(page("session_decide", decide, false), kTrustNeedsUser);
    EXPECT_EQ(page("session_decide", decide, true), "Session not found");
    // A refusal sends nothing anywhere and needs no activation.
    EXPECT_EQ(page("session_decide",
                   R"({"id":"x","fingerprint":"SHA256:x","allow":false,"remember":false,"replace":false})",
                   false),
              "Session not found");

    const std::string approve = R"({"action":{"kind":"approve","enrollment_json":"{}","compared_digest":")" +
                                std::string(64, '0') + R"("}})";
    EXPECT_EQ(page("sync_action", approve, false), sync::kApprovalNeedsUser);
    // The enrollment is an empty object, so no particular result is expected; what counts is that
    // the error is no longer the one about activation.
    EXPECT_NE(page("sync_action", approve, true), sync::kApprovalNeedsUser);
}
