/*
 * Checks how a vault document works out the connection settings of a host, and how saving a host
 * or group changes the document or leaves it alone. Apart from the test of new ids, the tests
 * start from chain_document() and alter it through fixed positions: groups[0] is the leaf,
 * groups[1] the middle and groups[2] the root. Failures are compared by their exact sentence
 * through error_of(), so rewording an error breaks them. Refused saves are also checked for
 * leaving the stored document untouched.
 */
#include "records_fixture.hpp"
#include "tolvane/common/error.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <set>

namespace tolvane::vault::records {
namespace {

using namespace fixture;

const std::string kRoot = numbered_id(1);
const std::string kMiddle = numbered_id(2);
const std::string kLeafGroup = numbered_id(3);
const std::string kIdentityA = numbered_id(10);
const std::string kIdentityB = numbered_id(11);
const std::string kHost = numbered_id(20);

// root (port 2200, username u1) → middle (identity A) → leaf (username u2), and one host in the leaf.
VaultData chain_document() {
    VaultData d;
    d.identities.push_back(identity(kIdentityA));
    d.identities.push_back(identity(kIdentityB));
    Group root = group(kRoot);
    root.port = 2200;
    root.username = Text("u1");
    Group middle = group(kMiddle, kRoot);
    middle.identity_id = Text(kIdentityA);
    Group leaf = group(kLeafGroup, kMiddle);
    leaf.username = Text("u2");
    // Children listed before their parents: lookups are by id, not by position.
    d.groups.push_back(std::move(leaf));
    d.groups.push_back(std::move(middle));
    d.groups.push_back(std::move(root));
    // The host brings no port, identity or username that counts, so resolving it unchanged has to
    // climb the groups: u2 from the leaf, identity A from the middle and port 2200 from the root.
    Host h = host(kHost, "");
    h.address = "10.1.2.3";
    h.group_id = Text(kLeafGroup);
    d.hosts.push_back(std::move(h));
    return d;
}

ResolvedHost resolved(std::string address, std::uint16_t port, std::string username,
                      std::optional<std::string> identity) {
    return ResolvedHost{std::move(address), port, std::move(username), std::move(identity)};
}

TEST(Resolve, InheritanceThroughTheGroupChain) {
    struct Case {
        std::string name;
        std::function<void(VaultData&)> change;
        ResolvedHost expected;
    };
    // Each field is looked up on its own, host first and then upwards. With port 2300 on the
    // middle group, the root's 2200 is not reached, while u2 still comes from the leaf. Without a
    // group or a port of its own the host gets 22 and no identity.
    const Case cases[] = {
        {"inherits_each_field_from_the_nearest_group", [](VaultData&) {},
         resolved("10.1.2.3", 2200, "u2", kIdentityA)},
        {"host_overrides_port_and_identity",
         [](VaultData& d) {
             d.hosts[0].port = 2222;
             d.hosts[0].identity_id = Text(kIdentityB);
         },
         resolved("10.1.2.3", 2222, "u2", kIdentityB)},
        {"host_username_overrides", [](VaultData& d) { d.hosts[0].username = "me"; },
         resolved("10.1.2.3", 2200, "me", kIdentityA)},
        {"nearer_group_wins_over_ancestor",
         [](VaultData& d) {
             d.groups[1].port = 2300;                    // middle
             d.groups[2].identity_id = Text(kIdentityB); // root: overridden by middle
         },
         resolved("10.1.2.3", 2300, "u2", kIdentityA)},
        {"no_group_and_no_port_defaults_to_22",
         [](VaultData& d) {
             d.hosts[0].group_id = std::nullopt;
             d.hosts[0].username = "solo";
         },
         resolved("10.1.2.3", 22, "solo", std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because change() edits it in place and the next case must not
        // see that edit.
        VaultData d = chain_document();
        c.change(d);
        EXPECT_EQ(d.resolve(kHost), c.expected);
    }
}

TEST(Resolve, Failures) {
    VaultData d = chain_document();
    EXPECT_EQ(error_of([&] { d.resolve(numbered_id(99)); }), "Host not found");
    // Ids are compared whole: the first 31 characters of a stored id must not find the host.
    EXPECT_EQ(error_of([&] { d.resolve(std::string_view(kHost).substr(0, 31)); }), "Host not found");

    VaultData nobody = chain_document();
    // Both usernames have to go. Clearing u2 on the leaf alone would let the lookup climb on to u1
    // at the root.
    nobody.groups[0].username = std::nullopt;
    nobody.groups[2].username = std::nullopt;
    EXPECT_EQ(error_of([&] { nobody.resolve(kHost); }), "An SSH username is required");

    // A broken rule anywhere in the document stops resolution, even for a host that exists.
    VaultData broken = chain_document();
    // identities[1] is kIdentityB, which no host or group in this document refers to.
    broken.identities[1].kind = "PrivateKey";
    EXPECT_EQ(error_of([&] { broken.resolve(kHost); }), "Unsupported identity type");
}

TEST(Upsert, HostVersionRules) {
    VaultData d = chain_document();
    d.hosts.push_back(host(numbered_id(21)));
    // Version 5 is the stored value that the edit below must match, and the save turns it into 6.
    d.hosts[1].version = 5;

    // A new host: fresh id, stored with version 1 at the end.
    Host fresh = host("", "x");
    fresh.version = 0;
    d.upsert_host(fresh);
    ASSERT_EQ(d.hosts.size(), 3u);
    EXPECT_TRUE(is_identifier(d.hosts[2].id));
    EXPECT_EQ(d.hosts[2].version, 1u);

    // An existing host saved under its stored version: replaced in place, version + 1.
    Host edit = d.hosts[1];
    edit.label = "renamed";
    d.upsert_host(edit);
    EXPECT_EQ(d.hosts[1].label.view(), "renamed");
    EXPECT_EQ(d.hosts[1].version, 6u);
    EXPECT_EQ(d.hosts.size(), 3u);

    struct Refusal {
        std::string name;
        std::function<Host(const VaultData&)> offer;
        std::string sentence;
    };
    // These rows depend on the edit above: hosts[1] now has version 6, so offering 5 is stale. An
    // id that matches no stored host counts as new, which is why id 77 with version 1 is told to
    // use zero. The last two rows carry acceptable versions, 6 and 0, so that the later checks are
    // the ones that refuse them.
    const Refusal refusals[] = {
        {"stale_version",
         [](const VaultData&) {
             Host h = host(numbered_id(21));
             h.version = 5;
             return h;
         },
         "Host changed; reload before saving"},
        {"new_host_with_version",
         [](const VaultData&) {
             Host h = host("");
             h.version = 3;
             return h;
         },
         "New host version must be zero"},
        {"new_host_with_unknown_id_and_version",
         [](const VaultData&) {
             Host h = host(numbered_id(77));
             h.version = 1;
             return h;
         },
         "New host version must be zero"},
        {"result_breaks_validation",
         [](const VaultData& doc) {
             Host h = doc.hosts[1];
             h.group_id = Text(numbered_id(88));
             return h;
         },
         "Group not found"},
        {"new_id_malformed",
         [](const VaultData&) {
             Host h = host("ABC");
             h.version = 0;
             return h;
         },
         "Invalid or duplicate record identifier"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        // The written text covers the stored versions too, so a refused save that still raised a
        // version would show up here.
        SecretString before = write_document(d);
        EXPECT_EQ(error_of([&] { d.upsert_host(r.offer(d)); }), r.sentence);
        EXPECT_EQ(write_document(d).view(), before.view()) << "document changed by a refused upsert";
    }
}

TEST(Upsert, HostVersionExhausted) {
    VaultData d = chain_document();
    // One more than this maximum would wrap to 0, the version that marks a new host, so the save
    // is refused instead.
    d.hosts[0].version = std::numeric_limits<std::uint64_t>::max();
    Host same = d.hosts[0];
    EXPECT_EQ(error_of([&] { d.upsert_host(same); }), "Host version exhausted");
    // A wrong version is reported ahead of the exhausted one, so the two checks must keep this
    // order.
    same.version = 7;
    EXPECT_EQ(error_of([&] { d.upsert_host(same); }), "Host changed; reload before saving");
    EXPECT_EQ(d.hosts[0].version, std::numeric_limits<std::uint64_t>::max());
}

TEST(Upsert, GroupReplacedInPlaceAndSeenByTheNextResolution) {
    VaultData d = chain_document();
    Group root = d.groups[2];
    // Neither the leaf nor the middle sets a port, so the root's new value reaches the host.
    root.port = 2400;
    root.label = "renamed";
    d.upsert_group(root);
    EXPECT_EQ(d.groups.size(), 3u);
    EXPECT_EQ(d.groups[2].label.view(), "renamed");
    EXPECT_EQ(d.resolve(kHost).port, 2400);

    // A new group gets an id and goes to the end; the last save wins, no version involved.
    d.upsert_group(group(""));
    ASSERT_EQ(d.groups.size(), 4u);
    EXPECT_TRUE(is_identifier(d.groups[3].id));

    // A change that breaks a rule leaves the document as it was.
    SecretString before = write_document(d);
    Group cyclic = d.groups[2];
    // The leaf's parents lead through the middle back to the root, so this link closes a loop. The
    // sentence is shared with chains that are too deep.
    cyclic.parent_id = Text(kLeafGroup);
    EXPECT_EQ(error_of([&] { d.upsert_group(cyclic); }), "Group cycle or depth limit");
    EXPECT_EQ(write_document(d).view(), before.view());
}

TEST(Identifiers, NewIdsAreLowercaseHexAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string id = new_id();
        EXPECT_TRUE(is_identifier(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

} // namespace
} // namespace tolvane::vault::records
