/*
 * Checks the path of a vault through synchronization: projection to a shared JSON document,
 * indexing and validation, the three-way merge of base, local and remote, the choice of a side per
 * conflict, and the way back into the vault. Tests mostly project small vaults and then edit the
 * JSON by hand where a vault could not express the case. Documents are compared as dumped text,
 * which works because projection gives the same bytes whatever the record order. Refusals are
 * compared by their exact sentence.
 */
#include "documents.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/sync_client/merge.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace tolvane::sync_client::test {
namespace {

using merge::Conflict;

// Turns an Error into its text so that a refusal can be compared like a value. When nothing is
// thrown the result is "(no error)", which shows up as a plain mismatch; exceptions of other types
// pass through and fail the test.
std::string sentence_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// ---- projection ----

// A vault with everything that must stay on this device: the four local texts, a device-only credential
// used by a host and a group, and versioned hosts.
records::VaultData vault_with_device_data() {
    records::VaultData d;
    d.sync_state = Text("SYNC-STATE-TEXT");
    d.ai_state = Text("AI-STATE-TEXT");
    d.agent_history = Text("AGENT-HISTORY-TEXT");
    d.editor_drafts = Text("EDITOR-DRAFTS-TEXT");
    // Identity 20 stays on the device and 21 is shared. Host 1 and the group link to 20, host 2
    // links to 21, so tests can tell a cleared link from a kept one.
    d.identities.push_back(identity(20, "DEVICE-ONLY-SECRET", false));
    d.identities.push_back(identity(21, "shared-secret", true));
    auto g = group(30, "prod");
    g.identity_id = Text(id(20));
    d.groups.push_back(g);
    // The versions 7 and 3 differ from each other and from 0, which makes it visible when
    // projection zeroes them and when apply brings them back.
    auto local_key = host(1, "uses device key", 7);
    local_key.identity_id = Text(id(20));
    d.hosts.push_back(local_key);
    auto shared_key = host(2, "uses shared key", 3);
    shared_key.identity_id = Text(id(21));
    d.hosts.push_back(shared_key);
    return d;
}

TEST(MergeProject, NeverCarriesDeviceOnlyData) {
    Value document = merge::project(vault_with_device_data());
    const std::string bytes = json::dump(document);

    // Both the field names and their contents are searched for in the whole dump, so a text that
    // moved under another key is found too.
    for (std::string_view leaked :
         {"syncState", "aiState", "agentHistory", "editorDrafts", "SYNC-STATE-TEXT", "AI-STATE-TEXT",
          "AGENT-HISTORY-TEXT", "EDITOR-DRAFTS-TEXT", "DEVICE-ONLY-SECRET"})
        EXPECT_EQ(bytes.find(leaked), std::string::npos) << leaked << " left the device: " << bytes;
    // Leaving out the identity record is not enough, because a host or group could still carry its
    // id as a link.
    EXPECT_EQ(bytes.find(id(20)), std::string::npos) << "a reference to the device-only identity left";

    ASSERT_EQ(document["identities"].size(), 1u);
    EXPECT_EQ(document["identities"][0]["id"], id(21));
    // The vault's versions 7 and 3 both become 0, so version counters that differ between devices
    // cannot look like edits in a merge.
    for (const Value& h : document["hosts"])
        EXPECT_TRUE(json::equal(h["version"], Value(std::uint64_t{0})));
    // The link is written as null and its key stays. The merge treats an absent key as a different
    // value from null.
    EXPECT_TRUE(record(document, "hosts", id(1))["identityId"].is_null());
    EXPECT_EQ(record(document, "hosts", id(2))["identityId"], id(21));
    EXPECT_TRUE(record(document, "groups", id(30))["identityId"].is_null());
    // The search above knows just the names it lists; the count also catches an unexpected
    // top-level key.
    EXPECT_EQ(document.size(), 7u);
    EXPECT_NO_THROW(merge::validate(document));
}

TEST(MergeProject, SameBytesWhateverTheRecordOrder) {
    records::VaultData a;
    // 5, 1, 3 is unsorted, and so is its reverse 3, 1, 5. Neither vault can therefore pass by
    // keeping its insertion order.
    for (unsigned n : {5u, 1u, 3u})
        a.hosts.push_back(host(n, "h" + std::to_string(n)));
    a.trusts.push_back(trust("b.example", 22, "ssh-ed25519", "SHA256:b"));
    a.trusts.push_back(trust("a.example", 22, "ssh-ed25519", "SHA256:a"));
    a.snippets.push_back(records::Snippet{});
    a.snippets.back().id = Text(id(9));
    a.snippets.back().label = Text("s9");
    a.snippets.back().command = Text("uptime");
    a.layouts.push_back(layout(12, "l12", 1));
    a.layouts.push_back(layout(11, "l11", 1));

    records::VaultData b = a.clone();
    std::reverse(b.hosts.begin(), b.hosts.end());
    std::reverse(b.trusts.begin(), b.trusts.end());
    std::reverse(b.layouts.begin(), b.layouts.end());

    const std::string first = json::dump(merge::project(a));
    EXPECT_EQ(first, json::dump(merge::project(b)));
    // Records in key order, and objects with their keys in byte order.
    EXPECT_LT(first.find(id(1)), first.find(id(3)));
    // Each id occurs once in this vault, so its position in the dump shows where its record was
    // placed.
    EXPECT_LT(first.find(id(3)), first.find(id(5)));
    EXPECT_LT(first.find(id(11)), first.find(id(12)));
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. It also shows that an empty collection is written as an empty array.
    EXPECT_EQ(first.rfind("{\"groups\":[],\"hosts\":[{\"address\":", 0), 0u) << first;
}

TEST(MergeProject, RefusesAnInvalidVault) {
    records::VaultData d;
    auto h = host(1, "dangling");
    // A link to a group that exists nowhere makes projection fail, unlike a link to a device-only
    // identity, which is cleared to null.
    h.group_id = Text(id(99));
    d.hosts.push_back(h);
    EXPECT_EQ(sentence_of([&] { merge::project(d); }), "Group not found");
}

// ---- indexing and validation ----

TEST(MergeRecords, BoundsAndKeys) {
    // The entries hold nothing but an id, which is enough here: indexing looks at the bound and
    // the keys and leaves the other fields to validation.
    auto hosts_doc = [](std::size_t n) {
        Value doc = Value::object();
        doc["hosts"] = Value::array();
        for (std::size_t i = 0; i < n; ++i)
            doc["hosts"].push_back(Value{{"id", id(static_cast<unsigned>(i + 1))}});
        return doc;
    };
    // 4000 records is the largest accepted count; one more is refused.
    EXPECT_EQ(merge::records(hosts_doc(4000), "hosts").size(), 4000u);
    EXPECT_EQ(sentence_of([&] { merge::records(hosts_doc(4001), "hosts"); }), "Sync record bound exceeded");

    Value doc = hosts_doc(2);
    EXPECT_TRUE(merge::records(doc, "layouts").empty()) << "a missing layouts collection is empty";
    // Leniency towards a missing collection covers layouts but not groups, and an object in place
    // of the array is refused with the same sentence.
    EXPECT_EQ(sentence_of([&] { merge::records(doc, "groups"); }), "Invalid sync collection");
    doc["groups"] = Value::object();
    EXPECT_EQ(sentence_of([&] { merge::records(doc, "groups"); }), "Invalid sync collection");
    // Repeats the id of the first host, so the third entry collides with an indexed key.
    doc["hosts"].push_back(Value{{"id", id(1)}});
    EXPECT_EQ(sentence_of([&] { merge::records(doc, "hosts"); }), "Duplicate sync record");
    // An id of the wrong type counts as no id: the number 5 gives the same sentence as an empty
    // object.
    doc["hosts"] = Value::array({Value{{"id", 5}}});
    EXPECT_EQ(sentence_of([&] { merge::records(doc, "hosts"); }), "Record id missing");
    doc["hosts"] = Value::array({Value::object()});
    EXPECT_EQ(sentence_of([&] { merge::records(doc, "hosts"); }), "Record id missing");
}

TEST(MergeRecords, TrustsAreKeyedByAddressPortAndAlgorithm) {
    Value a = records::serialize(trust("10.0.0.1", 22, "ssh-ed25519", "SHA256:one"));
    Value b = records::serialize(trust("10.0.0.1", 22, "ssh-ed25519", "SHA256:two"));
    EXPECT_EQ(merge::trust_key(a), merge::trust_key(b)) << "the fingerprint is no part of the key";
    // SHA-256 of the compact array text.
    EXPECT_EQ(merge::trust_key(a),
              sync_protocol::digest(std::string_view(R"(["10.0.0.1",22,"ssh-ed25519"])")));
    // Absent parts enter the array as null, so computing a key does not fail on an incomplete
    // record.
    EXPECT_EQ(merge::trust_key(Value::object()), sync_protocol::digest(std::string_view("[null,null,null]")));
    // Each variant changes exactly one of port, address and algorithm, proving that every part
    // counts towards the key.
    for (const Value& other :
         {records::serialize(trust("10.0.0.1", 2222, "ssh-ed25519", "SHA256:one")),
          records::serialize(trust("10.0.0.2", 22, "ssh-ed25519", "SHA256:one")),
          records::serialize(trust("10.0.0.1", 22, "ecdsa-sha2-nistp256", "SHA256:one"))})
        EXPECT_NE(merge::trust_key(a), merge::trust_key(other));
}

TEST(MergeValidate, RefusesWhatIsNoSharedDocument) {
    const Value good = shared(vault_with_device_data());
    struct Case {
        const char* name;
        std::function<void(Value&)> mutate;
        const char* sentence;
    };
    // Each case starts from its own copy of the valid document, so a refusal comes from that one
    // mutation alone.
    const std::vector<Case> cases = {
        {"device-local text", [](Value& d) { d["syncState"] = "x"; }, "Invalid sync document fields"},
        {"device-local text instead of layouts",
         [](Value& d) {
             // Swapping one key for another keeps the number of keys the same, so a check that
             // merely counted them would let this through.
             d.erase("layouts");
             d["aiState"] = "x";
         },
         "Invalid sync document fields"},
        {"missing hosts", [](Value& d) { d.erase("hosts"); }, "Invalid sync document fields"},
        {"unknown key", [](Value& d) { d["extra"] = Value::array(); }, "Invalid sync document fields"},
        {"not an object", [](Value& d) { d = Value::array(); }, "Invalid sync document fields"},
        {"device-only identity", [](Value& d) { d["identities"][0]["syncSecret"] = false; },
         "Invalid shared records"},
        {"host version", [](Value& d) { d["hosts"][0]["version"] = 1; }, "Invalid shared records"},
        {"unknown record key", [](Value& d) { d["hosts"][0]["secret"] = "x"; },
         "unknown field `secret`, expected one of `id`, `version`, `label`, `address`, `port`, `username`, "
         "`identityId`, `groupId`, `tags`, `notes`"},
        {"broken reference", [](Value& d) { d["hosts"][0]["groupId"] = id(77); }, "Group not found"},
        // A credential in the wrong place is named by its kind, never quoted.
        {"text instead of a flag", [](Value& d) { d["identities"][0]["syncSecret"] = "HIDDEN-CREDENTIAL"; },
         "invalid type: string, expected a boolean"},
    };
    for (const auto& c : cases) {
        Value doc = good;
        c.mutate(doc);
        EXPECT_EQ(sentence_of([&] { merge::validate(doc); }), c.sentence) << c.name;
    }
    // The opposite of the "missing hosts" case: a document without layouts is still valid, in line
    // with indexing, which treats that collection as empty.
    Value without_layouts = good;
    without_layouts.erase("layouts");
    EXPECT_NO_THROW(merge::validate(without_layouts));
}

// ---- the merge table ----

// One host whose label is one of three values, or no host at all.
enum Side { Absent, A, B, C };

// The host is number 1 on every side, so A, B and C are versions of one record that differ in the
// label alone.
Value one_host(Side side) {
    records::VaultData d;
    if (side != Absent)
        d.hosts.push_back(host(1, side == A ? "a" : side == B ? "b" : "c"));
    return shared(d);
}

// Deletion stands for a conflict with an empty field list and the deletion flag set; Field stands
// for one that names "label" with the flag clear.
enum class Expect { None, Deletion, Field };

struct Row {
    Side base, local, remote;
    Side output;
    Expect conflict;
};

TEST(MergeTable, ThirteenRows) {
    const std::vector<Row> rows = {
        {Absent, Absent, A, A, Expect::None},      // added remotely
        {Absent, A, Absent, A, Expect::None},      // added here
        {Absent, A, A, A, Expect::None},           // the same record added on both sides
        {Absent, A, B, A, Expect::Field},          // both added, different content: against an empty base
        {A, Absent, Absent, Absent, Expect::None}, // deleted on both sides
        {A, Absent, A, Absent, Expect::None},      // deleted here
        {A, Absent, B, Absent, Expect::Deletion},  // deleted here, changed remotely
        {A, A, Absent, Absent, Expect::None},      // deleted remotely
        {A, A, B, B, Expect::None},                // changed remotely
        {A, B, Absent, B, Expect::Deletion},       // changed here, deleted remotely
        {A, B, A, B, Expect::None},                // changed here
        {A, B, B, B, Expect::None},                // the same change on both sides
        {A, B, C, B, Expect::Field},               // different changes of one field
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE("row " + std::to_string(i + 1));
        // In every conflicting row the output equals the local column. In the last row base "a",
        // local "b" and remote "c" give "b" and a conflict on the label; in row 7 the local
        // deletion stands although the remote side changed the host.
        merge::Merged merged = merge::merge(one_host(row.base), one_host(row.local), one_host(row.remote));
        EXPECT_EQ(json::dump(merged.document), json::dump(one_host(row.output)));
        // The list stays empty for rows without a conflict, so a conflict reported needlessly
        // fails the row as well.
        std::vector<Conflict> expected;
        if (row.conflict == Expect::Deletion)
            expected.push_back(Conflict{"hosts", id(1), {}, true});
        if (row.conflict == Expect::Field)
            expected.push_back(Conflict{"hosts", id(1), {"label"}, false});
        EXPECT_EQ(merged.conflicts, expected);
    }
}

TEST(MergeFields, DifferentFieldsMergeAndAbsentIsNotNull) {
    records::VaultData base_vault;
    auto h = host(1, "web");
    h.notes = Text("first");
    base_vault.hosts.push_back(h);
    Value base = shared(base_vault);

    // One side edits the notes, the other the tags and a link. No field is changed by both, so the
    // merged record takes all three edits without a conflict.
    Value local = base;
    record(local, "hosts", id(1))["notes"] = "edited here";
    Value remote = base;
    record(remote, "hosts", id(1))["tags"] = Value::array({"prod"});
    // The remote side's writer leaves out an unset link that ours writes as null: absent is a value of its
    // own, so the remote change (removing the key) is taken, not mistaken for "unchanged".
    record(remote, "hosts", id(1)).erase("identityId");

    merge::Merged merged = merge::merge(base, local, remote);
    EXPECT_TRUE(merged.conflicts.empty());
    Value& out = record(merged.document, "hosts", id(1));
    EXPECT_EQ(out["notes"], "edited here");
    EXPECT_EQ(out["tags"], Value::array({"prod"}));
    EXPECT_FALSE(out.contains("identityId")) << json::dump(out);
    // Neither side touched this link, so its null survives, while the removed identityId next to
    // it does not come back as null.
    EXPECT_TRUE(out["groupId"].is_null());

    // A key missing from the base and from the remote side, null here: the local change is taken.
    Value base2 = base;
    record(base2, "hosts", id(1)).erase("groupId");
    Value local2 = base2, remote2 = base2;
    record(local2, "hosts", id(1))["groupId"] = nullptr;
    // A real conflict on the label in the same record shows that groupId is still decided by
    // itself: it is merged and not listed beside the label.
    record(local2, "hosts", id(1))["label"] = "l";
    record(remote2, "hosts", id(1))["label"] = "r";
    merge::Merged second = merge::merge(base2, local2, remote2);
    EXPECT_EQ(second.conflicts, (std::vector<Conflict>{{"hosts", id(1), {"label"}, false}}));
    EXPECT_TRUE(record(second.document, "hosts", id(1)).contains("groupId"));
    EXPECT_EQ(record(second.document, "hosts", id(1))["label"], "l");
}

TEST(MergeFields, BothAddTheSameIdWithDifferentContent) {
    records::VaultData here, there;
    auto mine = host(1, "mine");
    mine.tags.push_back(Text("a"));
    auto theirs = host(1, "theirs");
    theirs.notes = Text("n");
    here.hosts.push_back(mine);
    there.hosts.push_back(theirs);
    // With an empty base, every field whose two values differ counts as changed on both sides.
    // Notes and tags conflict although just one side filled each; equal fields such as the address
    // are not listed, and the names come out sorted.
    merge::Merged merged = merge::merge(shared({}), shared(here), shared(there));
    ASSERT_EQ(merged.conflicts.size(), 1u);
    EXPECT_EQ(merged.conflicts[0], (Conflict{"hosts", id(1), {"label", "notes", "tags"}, false}));
    EXPECT_EQ(json::dump(merged.document), json::dump(shared(here)));
}

TEST(MergeFields, DeletionConflictKeepsWhatTheLocalSideDid) {
    records::VaultData base_vault;
    base_vault.hosts.push_back(host(1, "web"));
    Value base = shared(base_vault);
    Value edited = base;
    record(edited, "hosts", id(1))["label"] = "edited";
    Value deleted = shared({});

    // The same two documents are merged twice with local and remote swapped. The conflict is
    // identical both times; only the surviving result changes, following whichever side is local.
    merge::Merged kept = merge::merge(base, edited, deleted);
    EXPECT_EQ(kept.conflicts, (std::vector<Conflict>{{"hosts", id(1), {}, true}}));
    EXPECT_EQ(record(kept.document, "hosts", id(1))["label"], "edited");

    merge::Merged gone = merge::merge(base, deleted, edited);
    EXPECT_EQ(gone.conflicts, (std::vector<Conflict>{{"hosts", id(1), {}, true}}));
    EXPECT_TRUE(gone.document["hosts"].empty());
}

TEST(MergeTrusts, ChangedFingerprintOnBothSidesConflictsOnOneKey) {
    auto with = [](std::vector<records::Trust> trusts) {
        records::VaultData d;
        for (auto& t : trusts)
            d.trusts.push_back(t);
        return shared(d);
    };
    const auto ed = trust("10.0.0.1", 22, "ssh-ed25519", "SHA256:base");
    Value base = with({ed});
    // Each side changes the fingerprint of the common trust and adds one of its own. That leaves
    // three records: the contested one, the one for port 2222 and the one for the other algorithm.
    Value local = with({trust("10.0.0.1", 22, "ssh-ed25519", "SHA256:here"),
                        trust("10.0.0.1", 2222, "ssh-ed25519", "SHA256:port")});
    Value remote = with({trust("10.0.0.1", 22, "ssh-ed25519", "SHA256:there"),
                         trust("10.0.0.1", 22, "ecdsa-sha2-nistp256", "SHA256:algo")});
    merge::Merged merged = merge::merge(base, local, remote);
    // The base record can supply the key for all sides, since the changed fingerprint does not
    // enter it.
    const std::string key = merge::trust_key(records::serialize(ed));
    EXPECT_EQ(merged.conflicts, (std::vector<Conflict>{{"trusts", key, {"fingerprint"}, false}}));
    ASSERT_EQ(merged.document["trusts"].size(), 3u) << "another port and another algorithm are other records";
    EXPECT_EQ(record(merged.document, "trusts", key)["fingerprint"], "SHA256:here");
}

// ---- layouts ----

Value with_layout(const records::WorkspaceTemplate& l) {
    records::VaultData d;
    d.layouts.push_back(l);
    return shared(d);
}

TEST(MergeLayouts, TabsActiveTabPanesAndTreeConflictAsOneUnit) {
    const auto base_layout = layout(1, "work", 2, 0);
    auto more_tabs = base_layout;
    more_tabs.tabs.push_back(records::WorkspaceTab{Text(id(950)), Text("third")});
    auto other_active = base_layout;
    other_active.active_tab = 1;

    // Local changes just the tabs and remote just the active tab, so a merge by single fields
    // would find no conflict. An active tab is an index into a tab list, though, and could point
    // to a different tab in another list.
    merge::Merged merged =
        merge::merge(with_layout(base_layout), with_layout(more_tabs), with_layout(other_active));
    // "panes" is written (null) in all three and conflicts although it never changed; "tree" is in none.
    EXPECT_EQ(merged.conflicts,
              (std::vector<Conflict>{{"layouts", id(1), {"activeTab", "panes", "tabs"}, false}}));
    // The local side supplies the whole unit: three tabs with the first one still active.
    EXPECT_EQ(json::dump(merged.document), json::dump(with_layout(more_tabs)));

    // The label lies outside the unit, so a local rename combines with a remote change of the
    // tabs.
    auto relabelled = base_layout;
    relabelled.label = Text("renamed");
    merge::Merged clean =
        merge::merge(with_layout(base_layout), with_layout(relabelled), with_layout(more_tabs));
    EXPECT_TRUE(clean.conflicts.empty());
    auto both = more_tabs;
    both.label = Text("renamed");
    EXPECT_EQ(json::dump(clean.document), json::dump(with_layout(both)));
}

// ---- the whole document ----

TEST(MergeWholeDocument, BrokenRelationshipsFallBackToTheLocalDocument) {
    records::VaultData base_vault;
    base_vault.groups.push_back(group(30, "prod"));
    base_vault.hosts.push_back(host(1, "web"));
    base_vault.hosts.push_back(host(2, "db"));
    Value base = shared(base_vault);

    records::VaultData local_vault = base_vault.clone();
    // Local links host 1 to group 30 while remote deletes that group. Each change merges cleanly
    // by itself, but together they leave a link to a group that is gone, which only a check of the
    // whole result can notice.
    local_vault.hosts[0].group_id = Text(id(30));
    local_vault.hosts[1].label = Text("db here");
    Value local = shared(local_vault);

    records::VaultData remote_vault = base_vault.clone();
    remote_vault.groups.clear();
    remote_vault.hosts[1].label = Text("db there"); // a field conflict that the fallback drops
    // An addition that would merge cleanly; comparing the result with the local document shows
    // that the fallback drops it as well.
    remote_vault.hosts.push_back(host(3, "new there"));
    Value remote = shared(remote_vault);

    merge::Merged merged = merge::merge(base, local, remote);
    // This one entry replaces the list of record conflicts. Its id is a fixed word and not a
    // record key, and its field is a text for display.
    EXPECT_EQ(merged.conflicts,
              (std::vector<Conflict>{{"workspace", "relationships", {"Cross-record relationships"}, false}}));
    EXPECT_EQ(json::dump(merged.document), json::dump(local));
}

TEST(MergeWholeDocument, InvalidInputIsRefusedInOrder) {
    Value good = shared({});
    Value bad = good;
    // Only the base is malformed here, which shows that it is validated too and not just the two
    // edited sides.
    bad["hosts"] = Value::array({"x"});
    EXPECT_EQ(sentence_of([&] { merge::merge(bad, good, good); }),
              "invalid type: string, expected struct Host");
    Value device_only = shared({});
    // Added by hand because projection would have left this identity out. A document that carries
    // a device-only identity is refused even when it comes from the local side.
    device_only["identities"].push_back(records::serialize(identity(5, "s", false)));
    EXPECT_EQ(sentence_of([&] { merge::merge(good, device_only, good); }), "Invalid shared records");
}

// ---- choosing a side ----

TEST(MergeChoose, TakesTheChosenSidePerConflict) {
    records::VaultData base_vault;
    base_vault.hosts.push_back(host(1, "web"));
    base_vault.hosts.push_back(host(2, "db"));
    Value base = shared(base_vault);
    Value local = base, remote = base;
    record(local, "hosts", id(1))["label"] = "here";
    record(remote, "hosts", id(1))["label"] = "there";
    // Base has a port, remote drops the key and local sets 2222: both sides changed it
    // differently, so an absent key takes part in a conflict like any other value.
    record(remote, "hosts", id(1)).erase("port");
    record(local, "hosts", id(1))["port"] = 2222;
    // Changed on one side only, so it merges quietly. It later shows that choosing a side leaves
    // fields outside the conflict alone.
    record(local, "hosts", id(1))["tags"] = Value::array({"x"});
    // Position 1 is host 2 because projected records are in id order.
    local["hosts"].erase(1);                              // db deleted here ...
    record(remote, "hosts", id(2))["label"] = "db there"; // ... and changed there

    merge::Merged merged = merge::merge(base, local, remote);
    ASSERT_EQ(merged.conflicts.size(), 2u);
    EXPECT_EQ(merged.conflicts[0], (Conflict{"hosts", id(1), {"label", "port"}, false}));
    EXPECT_EQ(merged.conflicts[1], (Conflict{"hosts", id(2), {}, true}));

    // `choose` edits the document it is given; working on a copy keeps the merged result intact
    // for the whole-document case at the end.
    Value chosen = merged.document;
    merge::choose(chosen, remote, merged.conflicts[0]);
    EXPECT_EQ(record(chosen, "hosts", id(1))["label"], "there");
    EXPECT_FALSE(record(chosen, "hosts", id(1)).contains("port")) << "the branch lacks it, so it goes";
    EXPECT_EQ(record(chosen, "hosts", id(1))["tags"], Value::array({"x"})) << "unlisted fields stay";
    // The local deletion had won, so host 2 is absent here and choosing the remote side inserts it
    // again.
    merge::choose(chosen, remote, merged.conflicts[1]);
    EXPECT_EQ(record(chosen, "hosts", id(2))["label"], "db there");
    EXPECT_EQ(chosen["hosts"][0]["id"], id(1)) << "key order kept";
    // For a deletion conflict, a branch without the record means removing it, so a choice can be
    // reversed by choosing the other side.
    merge::choose(chosen, local, merged.conflicts[1]);
    EXPECT_EQ(chosen["hosts"].size(), 1u);

    Value whole = merged.document;
    // A relationship conflict concerns no single record, so the chosen branch replaces the entire
    // document.
    merge::choose(whole, remote,
                  Conflict{"workspace", "relationships", {"Cross-record relationships"}, false});
    EXPECT_EQ(json::dump(whole), json::dump(remote));
}

TEST(MergeChoose, RefusalsLeaveTheMergedDocumentAsItWas) {
    Value merged = one_host(A);
    const std::string before = json::dump(merged);
    struct Case {
        Conflict conflict;
        Value branch;
        const char* sentence;
    };
    // In order: an unknown collection, a record absent from the merged document, one absent from
    // the branch, and a branch that is no shared document. The third is an error because the
    // conflict is not a deletion; with the flag set, absence would mean removal.
    const std::vector<Case> cases = {
        {{"secrets", id(1), {"label"}, false}, one_host(B), "Invalid conflict collection"},
        {{"hosts", id(2), {"label"}, false}, one_host(B), "Conflicted record missing"},
        {{"hosts", id(1), {"label"}, false}, one_host(Absent), "Conflict branch missing"},
        {{"workspace", "relationships", {}, false}, Value::object(), "Invalid sync document fields"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sentence_of([&] { merge::choose(merged, c.branch, c.conflict); }), c.sentence);
        // All cases work on the same document, so comparing after each one catches a refusal that
        // had already written something.
        EXPECT_EQ(json::dump(merged), before);
    }
}

TEST(MergeConflict, ReadsBackWhatItWrites) {
    const Conflict conflict{"layouts", id(4), {"activeTab", "tabs"}, false};
    std::string text;
    json::Writer out(text);
    conflict.write(out);
    // Fixes the order of the keys and the compact form, not just the content, and shows that the
    // flag is written even when false.
    EXPECT_EQ(text, R"({"collection":"layouts","id":")" + id(4) +
                        R"(","fields":["activeTab","tabs"],"deletion":false})");
    EXPECT_EQ(Conflict::from_json(json::parse(text)), conflict);
    // Reading is strict: an additional key is refused, not skipped.
    EXPECT_EQ(sentence_of([] {
                  Conflict::from_json(json::parse(
                      R"({"collection":"hosts","id":"x","fields":[],"deletion":false,"more":1})"));
              }),
              "unknown field `more`, expected one of `collection`, `id`, `fields`, `deletion`");
}

// ---- back into the vault ----

TEST(MergeApply, KeepsDeviceDataAndCountsVersions) {
    records::VaultData here = vault_with_device_data();
    Value document = shared(here);

    // Nothing changed: the same vault comes back, versions and device-only links included.
    records::VaultData same = merge::apply(here, document);
    EXPECT_EQ(same.sync_state.view(), "SYNC-STATE-TEXT");
    EXPECT_EQ(same.editor_drafts.view(), "EDITOR-DRAFTS-TEXT");
    ASSERT_EQ(same.identities.size(), 2u);
    // Identity 20 came first in the original vault; the result lists the document's identities and
    // then adds the device-only ones.
    EXPECT_EQ(same.identities[0].id.view(), id(21)) << "shared identities first";
    EXPECT_EQ(same.identities[1].secret.view(), "DEVICE-ONLY-SECRET");
    // The document holds null for this link, so the device-only one is restored from the vault.
    // Without that, each synchronization would cut hosts off from their local credentials.
    EXPECT_EQ(same.hosts[0].identity_id->view(), id(20));
    EXPECT_EQ(same.groups[0].identity_id->view(), id(20));
    EXPECT_EQ(same.hosts[0].version, 7u);
    EXPECT_EQ(same.hosts[1].version, 3u);

    // A change grows that host's version by exactly one; a new host starts at 1.
    record(document, "hosts", id(2))["label"] = "renamed";
    // Serialized with version 0, since a shared document with any other host version is refused;
    // the count of 1 is given by `apply`.
    document["hosts"].push_back(records::serialize(host(3, "new", 0)));
    records::VaultData changed = merge::apply(here, document);
    EXPECT_EQ(changed.hosts[0].version, 7u);
    EXPECT_EQ(changed.hosts[1].version, 4u);
    EXPECT_EQ(changed.hosts[2].version, 1u);

    // A shared link set remotely wins over the device-only one.
    record(document, "hosts", id(1))["identityId"] = id(21);
    EXPECT_EQ(merge::apply(here, document).hosts[0].identity_id->view(), id(21));
    // The new link counts as a change, so 7 becomes 8. Two calls in a row give results from the
    // same starting point because `apply` returns a new vault and leaves `here` as it was.
    EXPECT_EQ(merge::apply(here, document).hosts[0].version, 8u);
}

TEST(MergeApply, Refusals) {
    records::VaultData here = vault_with_device_data();
    Value clash = shared(here);
    // Identity 20 exists here as device-only and now arrives as shared. Taking either one would
    // lose the other's secret, so the whole document is refused.
    clash["identities"].push_back(records::serialize(identity(20, "remote secret", true)));
    EXPECT_EQ(sentence_of([&] { merge::apply(here, clash); }),
              "Remote credential conflicts with a device-only credential");

    // Host 2 gets the largest possible version; adding one would wrap to 0. The limit matters only
    // when the host really changes, as the next two checks show.
    here.hosts[1].version = std::numeric_limits<std::uint64_t>::max();
    Value document = shared(here);
    EXPECT_NO_THROW(merge::apply(here, document)) << "unchanged: the version stays";
    record(document, "hosts", id(2))["label"] = "renamed";
    EXPECT_EQ(sentence_of([&] { merge::apply(here, document); }), "Host version exhausted");

    Value versioned = shared(here);
    // Projection had written 0 here despite the huge version in the vault. `apply` validates the
    // document it receives, so a version set by someone else does not reach the vault.
    versioned["hosts"][0]["version"] = 2;
    EXPECT_EQ(sentence_of([&] { merge::apply(here, versioned); }), "Invalid shared records");
}

} // namespace
} // namespace tolvane::sync_client::test
