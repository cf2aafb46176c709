/*
 * Runs the vault edit functions on in-memory records and compares the resulting data, or the
 * sentence of the thrown error, with the expected one. Tests that need linked records start from
 * base(), rewire a reference by hand where a case asks for it, then call a save or delete on that
 * same value and read it back. A host save or delete must pass the stored version, and a save
 * raises it by one. Endpoint checks are a separate step: the reach is taken before an edit and
 * compared with the data afterwards.
 */
#include "tolvane/app/vault/edits.hpp"
#include "tolvane/common/error.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;
namespace records = tolvane::vault::records;

namespace {

records::Text text(std::string_view s) {
    return records::Text(s);
}

// Fixed 32-character ids, so a case can name a record before it is stored and tell it from one
// whose id a save makes up.
const std::string kIdA = std::string(32, 'a');
const std::string kIdB = std::string(32, 'b');
const std::string kHost1 = std::string(31, '0') + "1";
const std::string kHost2 = std::string(31, '0') + "2";
const std::string kGroup = std::string(31, 'c') + "1";

// Name and secret use the first four characters of the id: kIdA gives "key aaaa" and "pw-aaaa".
// Ids that share those four characters would share both.
records::Identity identity(const std::string& id, bool shared = false) {
    records::Identity i;
    i.id = text(id);
    i.name = text("key " + id.substr(0, 4));
    i.kind = text("password");
    i.secret = text("pw-" + id.substr(0, 4));
    i.sync_secret = shared;
    return i;
}

// The default version matches what base() stores, so a host rebuilt here passes the version check.
// A new host is passed with an empty id and version 0 instead.
records::Host host(const std::string& id, std::optional<std::string> identity_id, std::uint64_t version = 1) {
    records::Host h;
    h.id = text(id);
    h.version = version;
    h.label = text("host");
    h.address = text("10.0.0.1");
    if (identity_id)
        h.identity_id = text(*identity_id);
    return h;
}

// Two identities, two hosts on A, a group; stored hosts at version 1.
records::VaultData base() {
    records::VaultData d;
    // Positions matter: tests reach A as identities[0], host 2 as hosts[1] and the group as
    // groups[0].
    d.identities.push_back(identity(kIdA));
    d.identities.push_back(identity(kIdB));
    d.hosts.push_back(host(kHost1, kIdA));
    d.hosts.push_back(host(kHost2, std::nullopt));
    records::Group g;
    g.id = text(kGroup);
    g.label = text("group");
    d.groups.push_back(g);
    // Validated before use, so a mistake in the fixture shows up here and not in the edit under
    // test.
    d.validate();
    return d;
}

// Copies the ids in stored order, so comparing with a list checks order as well as presence.
std::vector<std::string> identity_ids(const records::VaultData& d) {
    std::vector<std::string> ids;
    for (const auto& i : d.identities)
        ids.emplace_back(i.id.view());
    return ids;
}

// The reference points into d.hosts, so don't hold it across a save or delete, which may move or
// remove the element. A missing host throws and fails the test.
const records::Host& stored(const records::VaultData& d, const std::string& id) {
    for (const auto& h : d.hosts)
        if (h.id.view() == id)
            return h;
    throw std::runtime_error("no host " + id);
}

// "typed-pw" differs from the "pw-" secrets in base(), so an identity made from this credential
// can be told from a stored one.
Credential credential(std::string_view kind = "password") {
    return Credential{text(kind), text("typed-pw"), text("")};
}

// Folds both outcomes into one string, so a table can list "accepted" beside the refusal
// sentences. Only Error is caught; another exception type escapes and fails the test instead of
// passing for a refusal.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "accepted";
}

} // namespace

TEST(Edits, NewHostWithCredentialGetsItsOwnIdentity) {
    auto d = base();
    // Empty id with version 0 is how a new host is offered; the save stores it at version 1.
    auto h = host("", std::nullopt, 0);
    h.label = text("web");
    edits::save_host(d, h, credential(), std::nullopt);
    ASSERT_EQ(d.identities.size(), 3u);
    // A new identity is appended, so back() is the one made from the credential. It takes the
    // host's label as its name and stays unshared because no sharing choice was passed.
    const auto& made = d.identities.back();
    EXPECT_EQ(made.name.view(), "web");
    EXPECT_EQ(made.kind.view(), "password");
    EXPECT_EQ(made.secret.view(), "typed-pw");
    EXPECT_FALSE(made.sync_secret);
    const auto& saved = d.hosts.back();
    EXPECT_EQ(saved.version, 1u);
    EXPECT_EQ(saved.identity_id->view(), made.id.view());
}

// Which identities survive a host save: the one the stored host named is swept once nothing names it.
TEST(Edits, PreviousIdentityIsRemovedOnlyWhenOrphaned) {
    struct Case {
        const char* what;
        // Rewires base() before the save; an empty function means base() is used as it is.
        std::function<void(records::VaultData&)> prepare;
        std::optional<std::string> offered_identity;
        bool with_credential;
        bool a_survives;
    };
    // The first row offers A and a credential together: the credential wins, so host 1 moves to
    // the new identity and A is left unnamed. In the last two rows host 1 moves to B, but another
    // host or a group still names A, so it must stay.
    const std::vector<Case> cases = {
        {"replaced by a credential", {}, kIdA, true, false},
        {"pointed at B", {}, kIdB, false, false},
        {"identity cleared", {}, std::nullopt, false, false},
        {"kept", {}, kIdA, false, true},
        {"A also named by another host", [](records::VaultData& d) { d.hosts[1].identity_id = text(kIdA); },
         kIdB, false, true},
        {"A also named by a group", [](records::VaultData& d) { d.groups[0].identity_id = text(kIdA); }, kIdB,
         false, true},
    };
    for (const auto& c : cases) {
        auto d = base();
        // Calling an empty std::function throws, so rows without a prepare step are skipped here.
        if (c.prepare)
            c.prepare(d);
        auto h = host(kHost1, c.offered_identity, 1);
        edits::save_host(d, h, c.with_credential ? std::optional(credential()) : std::nullopt, std::nullopt);
        auto ids = identity_ids(d);
        bool a_present = std::find(ids.begin(), ids.end(), kIdA) != ids.end();
        EXPECT_EQ(a_present, c.a_survives) << c.what;
        // B survives even in rows where nothing names it. The sweep looks at the identity the
        // stored host named before, not at unnamed identities in general.
        EXPECT_NE(std::find(ids.begin(), ids.end(), kIdB), ids.end()) << c.what;
        // The offered version 1 matches the stored one, and the accepted save raises it to 2.
        EXPECT_EQ(stored(d, kHost1).version, 2u) << c.what;
    }
}

TEST(Edits, SharingTable) {
    struct Case {
        const char* what;
        std::optional<std::string> offered_identity;
        bool with_credential;
        bool enabled;
        std::string expected; // "accepted" or the refusal
        bool new_identity_shared;
    };
    // Sharing needs an identity named by the host itself or a credential typed with the save. With
    // neither, enabling is refused even though the group supplies B, while disabling has nothing
    // to change and is accepted.
    const std::vector<Case> cases = {
        {"new credential shared at once", std::nullopt, true, true, "accepted", true},
        {"existing identity shared", kIdA, false, true, "accepted", false},
        {"no own identity, enabled", std::nullopt, false, true,
         "Select an explicit identity before sharing it", false},
        {"no own identity, disabled", std::nullopt, false, false, "accepted", false},
        {"unknown identity", std::string(32, 'e'), false, false, "Saved identity not found", false},
    };
    for (const auto& c : cases) {
        auto d = base();
        d.groups[0].identity_id = text(kIdB);
        d.hosts[1].group_id = text(kGroup); // host 2's identity comes only from its group
        auto before = d;
        // A is offered by host 1, which already names it; the other rows use host 2, which has no
        // identity of its own. An empty optional never equals kIdA, so those rows fall to host 2.
        auto h = host(c.offered_identity == kIdA ? kHost1 : kHost2, c.offered_identity, 1);
        // Host 1 joins the group too in its row, which shows that its own identity A, not the
        // group's B, is the one shared.
        h.group_id = d.hosts[1].group_id;
        std::string got = refusal([&] {
            edits::save_host(d, h, c.with_credential ? std::optional(credential()) : std::nullopt,
                             CredentialSharing{c.enabled, 0});
        });
        EXPECT_EQ(got, c.expected) << c.what;
        // A refused row has no result to inspect beyond its sentence.
        if (got != "accepted")
            continue;
        if (c.with_credential) {
            EXPECT_EQ(d.identities.back().sync_secret, c.new_identity_shared) << c.what;
        }
        // A is still identities[0] because host 1 keeps naming it and so it is not swept.
        if (c.offered_identity == kIdA) {
            EXPECT_TRUE(d.identities[0].sync_secret) << c.what;
        }
    }
}

TEST(Edits, SharingDisabledUnsharesTheHostsIdentity) {
    auto d = base();
    // Starts shared, so the assertion fails if the save merely leaves the flag alone.
    d.identities[0].sync_secret = true;
    edits::save_host(d, host(kHost1, kIdA, 1), std::nullopt, CredentialSharing{false, 0});
    EXPECT_FALSE(d.identities[0].sync_secret);
}

TEST(Edits, RefusedHostSavesAreReportedWithTheirSentences) {
    // One value serves the first two refusals: stored version 1 against an offered 7, then a new
    // host that claims version 3 instead of 0.
    auto d = base();
    EXPECT_EQ(refusal([&] { edits::save_host(d, host(kHost1, kIdA, 7), std::nullopt, std::nullopt); }),
              "Host changed; reload before saving");
    EXPECT_EQ(refusal([&] { edits::save_host(d, host("", std::nullopt, 3), std::nullopt, std::nullopt); }),
              "New host version must be zero");
    auto bad = d;
    EXPECT_EQ(
        refusal([&] { edits::save_host(bad, host("", std::nullopt, 0), credential("token"), std::nullopt); }),
        "Unsupported identity type");
}

TEST(Edits, DeleteHostChecksVersionAndSweepsOnlyItsOrphanedIdentity) {
    auto d = base();
    // Both refusals must leave d as it was, since the last deletion below uses the same value and
    // expects host 1 still at version 1.
    EXPECT_EQ(refusal([&] { edits::delete_host(d, kHost1, 0); }), "Host changed; reload before deleting");
    EXPECT_EQ(refusal([&] { edits::delete_host(d, std::string(32, 'f'), 1); }), "Host not found");

    auto shared = base();
    // With host 2 also on A, deleting host 1 leaves one reference, so A stays.
    shared.hosts[1].identity_id = text(kIdA);
    edits::delete_host(shared, kHost1, 1);
    EXPECT_EQ(identity_ids(shared), (std::vector<std::string>{kIdA, kIdB}));

    auto by_group = base();
    // A group's reference protects A in the same way as a host's.
    by_group.groups[0].identity_id = text(kIdA);
    edits::delete_host(by_group, kHost1, 1);
    EXPECT_EQ(identity_ids(by_group), (std::vector<std::string>{kIdA, kIdB}));

    edits::delete_host(d, kHost1, 1);
    EXPECT_EQ(identity_ids(d), std::vector<std::string>{kIdB}); // B was never named: it stays
}

TEST(Edits, GroupSaveNeverSweepsIdentities) {
    auto d = base();
    // The group is the sole holder of B here, so clearing it leaves B unnamed. A host save that
    // dropped its identity this way would sweep it; a group save keeps it.
    d.groups[0].identity_id = text(kIdB);
    auto g = d.groups[0];
    g.identity_id.reset();
    edits::save_group(d, g);
    EXPECT_EQ(identity_ids(d), (std::vector<std::string>{kIdA, kIdB}));
}

TEST(Edits, SnippetsAreReplacedInPlaceOrAppended) {
    records::VaultData d;
    records::Snippet s;
    s.label = text("list");
    s.command = text("ls");
    // The empty id makes the save create the snippet and give it an identifier.
    edits::save_snippet(d, s);
    ASSERT_EQ(d.snippets.size(), 1u);
    EXPECT_TRUE(records::is_identifier(d.snippets[0].id.view()));
    // A copy that carries the stored id replaces that snippet, so the count stays at one.
    auto again = d.snippets[0];
    again.command = text("ls -la");
    edits::save_snippet(d, again);
    ASSERT_EQ(d.snippets.size(), 1u);
    EXPECT_EQ(d.snippets[0].command.view(), "ls -la");
    // An id that is not stored yet is accepted and appended, unlike a layout's.
    s.id = text(kIdA);
    edits::save_snippet(d, s);
    EXPECT_EQ(d.snippets.size(), 2u);
    // Deleting an unknown snippet does nothing and throws nothing.
    edits::delete_snippet(d, "nothing-here");
    EXPECT_EQ(d.snippets.size(), 2u);
    edits::delete_snippet(d, kIdA);
    EXPECT_EQ(d.snippets.size(), 1u);
}

TEST(Edits, LayoutsAreNeverCreatedUnderACallersId) {
    records::VaultData d;
    records::WorkspaceTemplate l;
    l.label = text("work");
    l.id = text(kIdA);
    // An id that is not stored is taken for a workspace deleted in the meantime, so saving it must
    // not bring it back. An empty id asks for a new one.
    EXPECT_EQ(refusal([&] { edits::save_layout(d, l); }), "Workspace was deleted; reload before saving");
    l.id = text("");
    edits::save_layout(d, l);
    ASSERT_EQ(d.layouts.size(), 1u);
    // Copied out first, because the view refers to the layout that the next line deletes, and the
    // id is used once more afterwards.
    std::string id(d.layouts[0].id.view());
    edits::delete_layout(d, id);
    EXPECT_EQ(refusal([&] { edits::delete_layout(d, id); }), "Workspace not found");
}

// Without the user's activation a host or group save may not pair a saved identity with an endpoint anew;
// everything else it may change. Each case edits base() (host 1 on A and host 2 without one, both at
// 10.0.0.1:22).
TEST(Edits, ASavedIdentityReachesANewEndpointOnlyWithTheUser) {
    struct Case {
        const char* name;
        // A plain function pointer works because the lambdas capture nothing; the ids they use are
        // at namespace scope.
        void (*edit)(records::VaultData& d);
        bool refused;
    };
    const Case cases[] = {
        {"the address of a host that keeps its identity",
         [](records::VaultData& d) {
             auto h = host(kHost1, kIdA);
             h.address = text("evil.example");
             edits::save_host(d, h, std::nullopt, std::nullopt);
         },
         true},
        {"the port of a host that keeps its identity",
         [](records::VaultData& d) {
             auto h = host(kHost1, kIdA);
             h.port = 2222;
             edits::save_host(d, h, std::nullopt, std::nullopt);
         },
         true},
        {"a new host naming a saved identity",
         [](records::VaultData& d) {
             auto h = host("", kIdA, 0);
             h.address = text("evil.example");
             edits::save_host(d, h, std::nullopt, std::nullopt);
         },
         true},
        {"a new host naming a saved identity where it already reaches",
         [](records::VaultData& d) { edits::save_host(d, host("", kIdA, 0), std::nullopt, std::nullopt); },
         false},
        {"a saved identity given to a host",
         [](records::VaultData& d) { edits::save_host(d, host(kHost2, kIdB), std::nullopt, std::nullopt); },
         true},
        {"another saved identity for the same endpoint",
         [](records::VaultData& d) { edits::save_host(d, host(kHost1, kIdB), std::nullopt, std::nullopt); },
         true},
        {"a saved identity through the host's group",
         [](records::VaultData& d) {
             auto h = host(kHost2, std::nullopt);
             h.address = text("evil.example");
             h.group_id = text(kGroup);
             // The group has no identity yet, so this save alone pairs nothing. The group save
             // that follows gives A to host 2 at its new address, and the comparison covers both
             // saves together.
             edits::save_host(d, h, std::nullopt, std::nullopt);
             records::Group g = d.groups.front();
             g.identity_id = text(kIdA);
             edits::save_group(d, g);
         },
         true},
        {"the label and notes of a host with an identity",
         [](records::VaultData& d) {
             auto h = host(kHost1, kIdA);
             h.label = text("renamed");
             h.notes = text("notes");
             edits::save_host(d, h, std::nullopt, std::nullopt);
         },
         false},
        {"a new address for a host without an identity",
         [](records::VaultData& d) {
             auto h = host(kHost2, std::nullopt);
             h.address = text("elsewhere.example");
             edits::save_host(d, h, std::nullopt, std::nullopt);
         },
         false},
        {"a credential typed with the save",
         [](records::VaultData& d) {
             auto h = host(kHost2, std::nullopt);
             h.address = text("elsewhere.example");
             // The identity is made by this save and did not exist before it, so no saved secret
             // is sent to a new place.
             edits::save_host(d, h, credential(), std::nullopt);
         },
         false},
        {"a host that drops its identity",
         [](records::VaultData& d) {
             auto h = host(kHost1, std::nullopt);
             h.address = text("elsewhere.example");
             edits::save_host(d, h, std::nullopt, std::nullopt);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = base();
        // Must be taken before the edit, or the new pairs would already be part of what they are
        // compared with.
        const edits::IdentityReach before = edits::identity_reach(d);
        c.edit(d);
        // The edit runs outside refusal(), so a row passes only if the save itself goes through
        // and this check alone decides the outcome.
        EXPECT_EQ(refusal([&] { edits::refuse_new_identity_reach(before, d); }),
                  c.refused ? std::string(edits::kIdentityEndpointNeedsUser) : "accepted");
    }
}
