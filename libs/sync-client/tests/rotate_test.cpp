// Preparing key rotations against the sync service double with real keys: who the new key is sealed to,
// in which order, what is saved before the post, and the refusals before anything is prepared.
#include "documents.hpp"
#include "sync_devices.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_client;
using namespace tolvane::sync_client::testing;
namespace records = tolvane::vault::records;
using test::host;

namespace {

class sync_rotate : public ::testing::Test {
protected:
    async::Runtime runtime{1, 2};

    // Runs Client::rotate on the device's vault; the sentence of its failure, or "" on success.
    static std::string rotate(Vault& v, SyncedDevice& d, std::optional<std::string> remove = std::nullopt) {
        auto c = v.client(d);
        const records::VaultData document = d.data.clone();
        const client::Save save = d.save(); // outlives the flow, which holds it by reference
        try {
            v.run_flow([&] { return c.rotate(save, document, remove); });
        } catch (const Error& e) {
            return e.sentence();
        }
        return "";
    }

    static std::size_t count(const SyncService& s, const std::string& method, const std::string& path) {
        std::size_t n = 0;
        for (const auto& entry : logged(s, path))
            n += entry["method"] == method;
        return n;
    }

    static std::vector<std::string> grant_ids(const std::vector<sync_protocol::SignedGrant>& grants) {
        std::vector<std::string> ids;
        for (const auto& g : grants)
            ids.push_back(g.grant.grant_id);
        return ids;
    }
};

} // namespace

TEST_F(sync_rotate, RemovingADeviceSealsTheNewKeyToTheOthersOnly) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a, b, c;
    v.first(a);
    v.join(b, a);
    v.join(c, a);
    const std::string old_keys(a.state().keys.view());
    // The pending rotation as it was saved before anything was posted.
    std::optional<state::PendingRotation> saved_pending;
    std::size_t posts_at_save = 0;
    a.on_save = [&](const state::State& s) {
        if (s.pending_rotation && !saved_pending) {
            saved_pending = state::State::decode(s.encode().view()).pending_rotation;
            posts_at_save = count(service, "POST", v.route("key-rotations"));
        }
    };
    const std::size_t posts_before = count(service, "POST", v.route("key-rotations"));

    ASSERT_EQ(rotate(v, a, c.state().device_id), "");
    const state::State after = a.state();
    EXPECT_EQ(after.stage, "Encryption key rotated; device " + c.state().device_id + " removed");
    EXPECT_EQ(after.epoch, 2u);
    EXPECT_FALSE(after.pending_rotation);
    ASSERT_EQ(after.rotations.size(), 1u);
    EXPECT_EQ(count(service, "POST", v.route("key-rotations")), posts_before + 1);

    const sync_protocol::Rotation& r = after.rotations.front();
    ASSERT_TRUE(saved_pending);
    EXPECT_EQ(saved_pending->request, r) << "the rotation posted is the one saved before";
    EXPECT_EQ(posts_at_save, posts_before) << "saved before it was posted";
    EXPECT_EQ(saved_pending->keys.view(), after.keys.view());
    EXPECT_EQ(r.remove_device, c.state().device_id);
    EXPECT_EQ(r.previous_digest, "");
    EXPECT_EQ(r.signer_grant_id, after.grant->grant.grant_id);
    std::vector<std::string> expected = {a.state().grant->grant.grant_id, b.state().grant->grant.grant_id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(grant_ids(r.recipients), expected);
    for (const auto& recipient : r.recipients)
        EXPECT_EQ(recipient.grant.epoch, 2u);
    // The authorization half stays; the content key is new.
    EXPECT_EQ(after.keys.view().substr(64), std::string_view(old_keys).substr(64));
    EXPECT_NE(after.keys.view().substr(0, 64), std::string_view(old_keys).substr(0, 64));

    EXPECT_EQ(v.sync(b), "");
    EXPECT_EQ(b.state().epoch, 2u);
    EXPECT_EQ(b.state().keys.view(), after.keys.view());
    EXPECT_EQ(v.sync(c), "This device was excluded from the new encryption key");
    // Its stage says what the removal means, and stays so at the next attempt.
    EXPECT_EQ(c.state().stage, "Removed from sync by another device; changes made here no longer sync");
    EXPECT_EQ(v.sync(c), "This device was excluded from the new encryption key");
    EXPECT_EQ(c.state().stage, "Removed from sync by another device; changes made here no longer sync");
    EXPECT_EQ(c.state().epoch, 1u);
    EXPECT_EQ(c.state().keys.view(), old_keys);
}

// Recipients are written in grant-id order; the check before the post compares them with the service's
// active list in its own order, leaving the removed device out wherever it stands.
TEST_F(sync_rotate, RecipientOrderAgainstTheServicesListOrder) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    struct Case {
        bool descending;
        bool remove_b;
        const char* outcome;
    };
    const Case cases[] = {
        {false, false, ""},
        {true, false, "Another device rotated keys; retry with the current encryption key"},
        {true, true, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.descending ? "descending" : "ascending") +
                     (k.remove_b ? ", B removed" : ""));
        Vault v(runtime, service);
        SyncedDevice a, b;
        v.first(a);
        v.join(b, a);
        control(service, "/__test/active-order",
                json::Value{{"vaultId", v.vault_id}, {"descending", k.descending}});
        std::optional<sync_protocol::Rotation> prepared;
        a.on_save = [&](const state::State& s) {
            if (s.pending_rotation && !prepared)
                prepared = s.pending_rotation->request;
        };
        const auto remove = k.remove_b ? std::optional<std::string>(b.state().device_id) : std::nullopt;
        EXPECT_EQ(rotate(v, a, remove), k.outcome);
        ASSERT_TRUE(prepared);
        const auto ids = grant_ids(prepared->recipients);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(ids.size(), k.remove_b ? 1u : 2u);
        EXPECT_FALSE(a.state().pending_rotation) << "accepted or dropped, never left pending";
        EXPECT_EQ(a.state().epoch, *k.outcome ? 1u : 2u);
        EXPECT_EQ(count(service, "POST", v.route("key-rotations")), *k.outcome ? 0u : 1u);
    }
}

TEST_F(sync_rotate, EpochThirtyOneRotatesToThirtyTwoAndThereItStops) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a;
    v.first(a);
    for (std::uint64_t epoch = 2; epoch <= 31; ++epoch)
        ASSERT_EQ(rotate(v, a), "") << "to epoch " << epoch;
    ASSERT_EQ(a.state().epoch, 31u);

    EXPECT_EQ(rotate(v, a), "");
    EXPECT_EQ(a.state().epoch, 32u);
    EXPECT_EQ(a.state().rotations.size(), 31u);
    EXPECT_EQ(a.state().rotations.back().previous_digest, a.state().rotations[29].digest());

    // Refused right after the sync cycle: its pull reads the rotations once, the inventory is not fetched.
    const std::size_t reads = count(service, "GET", v.route("key-rotations"));
    const std::size_t heads = count(service, "GET", v.route("head"));
    EXPECT_EQ(rotate(v, a),
              "Encryption epoch limit reached; migrate to a new sync vault before removing another device");
    EXPECT_EQ(count(service, "GET", v.route("head")), heads + 1) << "the sync cycle ran";
    EXPECT_EQ(count(service, "GET", v.route("key-rotations")), reads + 1);
    EXPECT_FALSE(a.state().pending_rotation);
    EXPECT_EQ(a.state().epoch, 32u);
}

TEST_F(sync_rotate, RefusalsBeforeAnythingIsPrepared) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a, b;
    v.first(a);
    v.join(b, a);
    const std::string own = a.state().device_id;
    std::string upper = b.state().device_id;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return std::toupper(ch); });
    const std::pair<std::string, const char*> cases[] = {
        {own, "Remove a different device from a remaining trusted device"},
        {upper, "Remove a different device from a remaining trusted device"},
        {"b0b", "Remove a different device from a remaining trusted device"},
        {new_id(), "Device is not active"},
    };
    for (const auto& [device, sentence] : cases) {
        EXPECT_EQ(rotate(v, a, device), sentence) << device;
        EXPECT_FALSE(a.state().pending_rotation);
    }
    EXPECT_EQ(count(service, "POST", v.route("key-rotations")), 0u);

    // A conflict that its own sync cycle finds stops it: the conflict is saved for the user.
    a.data.hosts.push_back(host(1, "web"));
    ASSERT_EQ(v.sync(a), "");
    ASSERT_EQ(v.sync(b), "");
    a.data.hosts.front().label = records::Text("web-a");
    b.data.hosts.front().label = records::Text("web-b");
    ASSERT_EQ(v.sync(b), "");
    EXPECT_EQ(rotate(v, a), "Finish pending sync conflicts before rotating keys");
    EXPECT_TRUE(a.state().conflict);
    EXPECT_EQ(a.state().stage, "Conflict needs review");
    EXPECT_EQ(rotate(v, a), "Resolve saved conflicts before syncing");
    EXPECT_EQ(count(service, "POST", v.route("key-rotations")), 0u);
}

// A commit refused as stale inside the rotation's own sync leaves the device behind the head: it is told
// to sync again rather than that another device rotated.
TEST_F(sync_rotate, BehindTheHeadAfterItsSyncItAsksForAnotherSync) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a;
    v.first(a);
    a.data.hosts.push_back(host(1, "web"));
    refuse(service, v.route("commits"), "POST", 409, "STALE_REVISION");
    EXPECT_EQ(rotate(v, a), "Remote changes arrived; sync again to merge");
    EXPECT_FALSE(a.state().pending_rotation);
    EXPECT_EQ(count(service, "GET", v.route("key-rotations")), 1u) << "only the sync cycle's pull";
    EXPECT_EQ(rotate(v, a), "");
    EXPECT_EQ(a.state().epoch, 2u);
    EXPECT_EQ(a.state().revision, 1u) << "published first, then rotated on top";
    EXPECT_EQ(a.state().rotations.front().base_revision, 1u);
}

TEST_F(sync_rotate, APendingRotationIsFinishedWithItsOwnRemovalChoice) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a, b;
    v.first(a);
    v.join(b, a);
    refuse(service, v.route("key-rotations"), "POST", 503, "UNAVAILABLE");
    EXPECT_EQ(rotate(v, a), "Sync service: UNAVAILABLE (503)");
    ASSERT_TRUE(a.state().pending_rotation);
    const sync_protocol::Rotation pending = a.state().pending_rotation->request;

    EXPECT_EQ(rotate(v, a, b.state().device_id),
              "Finish the pending key rotation with its original device-removal choice first");
    EXPECT_EQ(a.state().pending_rotation->request, pending);
    EXPECT_EQ(rotate(v, a), "");
    EXPECT_EQ(a.state().rotations.back(), pending) << "the retry posts the saved rotation unchanged";
    EXPECT_EQ(a.state().epoch, 2u);
    EXPECT_EQ(count(service, "POST", v.route("key-rotations")), 2u);
}

// After A removed C the service lists C's old grant as active again. Neither a new rotation nor the retry
// of one prepared earlier seals the next key to it; once the user approves C again (a new grant, issued
// since the removal), the next rotation reaches C and every device follows.
TEST_F(sync_rotate, ARemovedDeviceListedAgainGetsNoKeyUntilApprovedAgain) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    constexpr const char* kListed = "The sync service lists a removed device as active";
    Vault v(runtime, service);
    SyncedDevice a, b, c;
    v.first(a);
    v.join(b, a);
    v.join(c, a);
    const std::string id_c = c.state().device_id;
    const std::string old_c = c.state().grant->grant.grant_id;
    ASSERT_EQ(rotate(v, a, id_c), "");
    auto list = [&](bool listed) {
        control(service, "/__test/active",
                json::Value{{"vaultId", v.vault_id}, {"deviceId", id_c}, {"listed", listed}});
    };
    const std::size_t posts = count(service, "POST", v.route("key-rotations"));

    list(true);
    EXPECT_EQ(rotate(v, a), kListed);
    EXPECT_EQ(rotate(v, a, id_c), kListed) << "removing C once more is no way around it";
    EXPECT_FALSE(a.state().pending_rotation);
    EXPECT_EQ(a.state().epoch, 2u);
    EXPECT_EQ(count(service, "POST", v.route("key-rotations")), posts);
    a.data.hosts.push_back(host(1, "web"));
    EXPECT_EQ(v.sync(a), "") << "syncing goes on";

    // Prepared while the list was honest, the rotation waits until the list is honest again.
    list(false);
    refuse(service, v.route("key-rotations"), "POST", 503, "UNAVAILABLE");
    EXPECT_EQ(rotate(v, a), "Sync service: UNAVAILABLE (503)");
    ASSERT_TRUE(a.state().pending_rotation);
    const sync_protocol::Rotation pending = a.state().pending_rotation->request;
    list(true);
    EXPECT_EQ(rotate(v, a), kListed);
    ASSERT_TRUE(a.state().pending_rotation);
    EXPECT_EQ(a.state().pending_rotation->request, pending);
    EXPECT_EQ(count(service, "POST", v.route("key-rotations")), posts + 1) << "only the refused post";
    list(false);
    ASSERT_EQ(rotate(v, a), "");
    EXPECT_EQ(a.state().rotations.back(), pending);

    // C approved again under its own device id, at epoch 3.
    v.rejoin(c, a);
    const std::string new_c = c.state().grant->grant.grant_id;
    ASSERT_EQ(c.state().grant->grant.epoch, 3u);
    ASSERT_EQ(rotate(v, a), "");
    ASSERT_EQ(a.state().epoch, 4u);
    const auto ids = grant_ids(a.state().rotations.back().recipients);
    EXPECT_NE(std::find(ids.begin(), ids.end(), new_c), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), old_c), ids.end());
    EXPECT_EQ(v.sync(b), "");
    EXPECT_EQ(b.state().epoch, 4u);
    EXPECT_EQ(v.sync(c), "");
    EXPECT_EQ(c.state().epoch, 4u);
    ASSERT_EQ(c.data.hosts.size(), 1u);
    EXPECT_EQ(c.data.hosts.front().label, records::Text("web"));
}
