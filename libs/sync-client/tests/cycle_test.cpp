// The sync cycle against the sync service double with real keys: publishing, pulling, merging, the
// verification of every journal entry, paging, retries and the states a failure leaves behind.
#include "documents.hpp"
#include "sync_devices.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_client;
using namespace tolvane::sync_client::testing;
namespace records = tolvane::vault::records;
using records::Text;
using test::host;
using test::identity;

namespace {

class sync_cycle : public ::testing::Test {
protected:
    async::Runtime runtime{1, 2};

    // Requests of the double's log under the vault's route `rest` (a prefix), with their method.
    static std::size_t count(const SyncService& s, const std::string& method, const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& entry : json::parse(control(s, "/__test/log", std::nullopt)))
            if (entry["method"] == method && entry["path"].get<std::string>().starts_with(prefix))
                ++n;
        return n;
    }

    // Throws when the host is missing, so a failed merge shows up as a test error instead of an
    // invalid reference. The reference points into `data` and lasts only until its hosts change.
    static const records::Host& host_of(const records::VaultData& data, unsigned n) {
        for (const auto& h : data.hosts)
            if (h.id == Text(test::id(n)))
                return h;
        throw std::out_of_range("no host");
    }

    // The shared document of a vault with nothing in it, for tests that are about the journal and
    // not about its content.
    static json::Value empty_shared() { return merge::project(records::VaultData{}); }

    // A vault that A set up and B joined.
    struct TwoDevices {
        Vault v;
        SyncedDevice a, b;
        TwoDevices(async::Runtime& runtime, const SyncService& service)
            : v(runtime, service) {
            // The order matters: A must have set up the vault before B can join it through A.
            v.first(a);
            v.join(b, a);
        }
    };

    // `count` journal entries signed by `signer`, each the parent of the next, the nth holding `doc(n)`.
    template <class Doc>
    static std::vector<Vault::Built> chain(const state::State& signer, std::uint64_t count, Doc&& doc) {
        // Entry r builds on revision r and becomes revision r + 1. The first has an empty parent,
        // and each later one names the commit id of the entry before it.
        std::vector<Vault::Built> entries;
        std::string parent;
        for (std::uint64_t r = 0; r < count; ++r) {
            entries.push_back(Vault::built(signer, r, parent, doc(r)));
            parent = entries.back().manifest.commit_id;
        }
        return entries;
    }
};

} // namespace

// The revisions can be followed step by step: A's host is 1, A's new label is 2, and B, in a
// single sync, pulls 2, merges its tags and publishes 3, which A then pulls. An empty string from
// sync means that the cycle ended without an error.
TEST_F(sync_cycle, TwoDevicesExchangeAndMergeEdits) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    TwoDevices devices(runtime, service);
    auto& [v, a, b] = devices;

    // A new vault with nothing in it has nothing to publish.
    EXPECT_EQ(v.sync(a), "");
    EXPECT_EQ(a.state().stage, "Synchronized");
    EXPECT_EQ(count(service, "POST", v.route("commits")), 0u);

    auto web = host(1, "web");
    web.tags.push_back(Text("prod"));
    a.data.hosts.push_back(web);
    EXPECT_EQ(v.sync(a), "");
    EXPECT_EQ(a.state().stage, "Synchronized");
    EXPECT_EQ(a.state().revision, 1u);
    EXPECT_FALSE(a.state().outbox);

    EXPECT_EQ(v.sync(b), "");
    EXPECT_EQ(b.state().revision, 1u);
    EXPECT_EQ(host_of(b.data, 1).label, Text("web"));
    EXPECT_EQ(host_of(b.data, 1).version, 1u);

    // Independent edits of one host merge field by field.
    a.data.hosts.front().label = Text("web-1");
    b.data.hosts.front().tags = {Text("prod"), Text("eu")};
    EXPECT_EQ(v.sync(a), "");
    EXPECT_EQ(a.state().revision, 2u);
    EXPECT_EQ(v.sync(b), "");
    EXPECT_EQ(b.state().revision, 3u);
    EXPECT_EQ(v.sync(a), "");
    for (const SyncedDevice* d : {&a, &b}) {
        EXPECT_EQ(host_of(d->data, 1).label, Text("web-1"));
        EXPECT_EQ(host_of(d->data, 1).tags.size(), 2u);
    }

    // Nothing changed on either side: nothing is published.
    const std::size_t posts = count(service, "POST", v.route("commits"));
    EXPECT_EQ(v.sync(a), "");
    EXPECT_EQ(a.state().stage, "Synchronized");
    EXPECT_EQ(count(service, "POST", v.route("commits")), posts);

    // The same field changed on both sides stops for the user; vault and base stay as they were.
    a.data.hosts.front().label = Text("web-a");
    b.data.hosts.front().label = Text("web-b");
    EXPECT_EQ(v.sync(a), "");
    // A has published "web-a" by now. B's base is noted before its own sync, so that the
    // comparison below can show that the conflict did not move it on to A's version.
    const std::string base_before = json::dump(b.state().base.value());
    // A conflict is not an error of the cycle that finds it: sync returns no sentence and reports
    // it through the stage. The next cycle is the one that refuses to run until it is resolved.
    EXPECT_EQ(v.sync(b), "");
    const auto conflicted = b.state();
    EXPECT_EQ(conflicted.stage, "Conflict needs review");
    ASSERT_TRUE(conflicted.conflict);
    ASSERT_EQ(conflicted.conflict->conflicts.size(), 1u);
    EXPECT_EQ(conflicted.conflict->conflicts[0], (merge::Conflict{"hosts", test::id(1), {"label"}, false}));
    EXPECT_EQ(json::dump(conflicted.base.value()), base_before);
    EXPECT_EQ(host_of(b.data, 1).label, Text("web-b"));
    EXPECT_EQ(v.sync(b), "Resolve saved conflicts before syncing");
}

TEST_F(sync_cycle, TheServiceNeverHoldsDeviceOnlyData) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a;
    v.first(a);
    // The device-only fields carry texts of their own that can be searched for in the decrypted
    // snapshot. The agent history holds an empty list, so it is looked for by its field name.
    a.data.ai_state = Text(R"({"aiState-marker":1})");
    a.data.agent_history = Text("[]");
    a.data.editor_drafts = Text("editorDrafts-marker");
    // The last argument decides whether an identity is shared: identity 7 may leave the device and
    // identity 8 may not.
    a.data.identities.push_back(identity(7, "shared-secret-7", true));
    a.data.identities.push_back(identity(8, "device-only-secret-8", false));
    auto kept = host(2, "db");
    // A shared host that points at the device-only identity. Not only the secret but also this
    // reference must be missing from the snapshot, which is why the id itself is among the texts
    // searched for.
    kept.identity_id = Text(test::id(8));
    a.data.hosts.push_back(kept);
    a.data.hosts.push_back(host(3, "cache"));
    ASSERT_EQ(v.sync(a), "");
    ASSERT_EQ(a.state().revision, 1u);

    // Every object the service stores, opened with the vault's keys under the manifest that names it.
    const auto objects = json::parse(control(service, "/__test/objects/" + v.vault_id, std::nullopt));
    ASSERT_EQ(objects.size(), 1u);
    const auto st = a.state();
    sp::Manifest manifest;
    {
        auto c = v.client(a);
        v.run_flow([&]() -> boost::asio::awaitable<void> {
            // The page is fetched through A's own transport, starting after revision 0, because
            // the manifest in it is needed to find and decrypt the stored object.
            SecretBytes page = co_await c.transport().request(
                transport::Method::Get, v.route("changes?epoch=1&revision=0&limit=100"),
                SecretString(st.tokens->access_token.view()), std::nullopt);
            const auto parsed = sp::Page::parse(page.view());
            const auto& envelope = parsed.data.at(0).signed_envelope;
            manifest = sp::SignedManifest::parse(std::string(envelope.begin(), envelope.end())).manifest;
        });
    }
    const auto bytes = hex::decode(objects[manifest.object_id].get<std::string>());
    ASSERT_TRUE(bytes);
    const std::string text = json::dump(replication::decrypt(st.keys.view(), manifest, *bytes).value());
    // These two texts must be present. Without them the search below would also succeed on an
    // empty or wrong document.
    EXPECT_NE(text.find("shared-secret-7"), std::string::npos);
    EXPECT_NE(text.find("cache"), std::string::npos);
    const std::vector<std::string> device_only_texts = {
        "syncState", "aiState",      "agentHistory", "editorDrafts", "device-only-secret-8",
        test::id(8), "signingSecret"};
    for (const std::string& device_only : device_only_texts)
        EXPECT_EQ(text.find(device_only), std::string::npos) << device_only;
}

TEST_F(sync_cycle, ALostCommitReplyIsRecognisedAndNothingIsSentTwice) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a;
    v.first(a);
    a.data.hosts.push_back(host(1, "web"));
    // The commit is saved before any of its requests reaches the service.
    std::string saved_commit;
    // The hook looks only at the first save that holds an outbox. Later saves may come after
    // requests have been sent, and the counts of 0 would no longer hold.
    a.on_save = [&](const state::State& s) {
        if (s.outbox && saved_commit.empty()) {
            saved_commit = s.outbox->commit.commit_id;
            EXPECT_EQ(count(service, "PUT", v.route("objects/")), 0u);
            EXPECT_EQ(count(service, "POST", v.route("commits")), 0u);
            EXPECT_EQ(count(service, "GET", v.route("commits/")), 0u);
        }
    };
    inject(service, {{"path", v.route("commits")}, {"method", "POST"}, {"mode", "apply-then-drop"}});
    // Only the fact of a failure matters here; which sentence a dropped connection gives is left
    // open.
    EXPECT_NE(v.sync(a), "");
    auto after = a.state();
    // The client cannot tell a lost reply from a lost request, so it keeps the commit and stays at
    // revision 0 although the service has already accepted it.
    ASSERT_TRUE(after.outbox);
    EXPECT_EQ(after.outbox->commit.commit_id, saved_commit);
    EXPECT_EQ(after.stage, "Queued");
    EXPECT_EQ(after.revision, 0u);

    EXPECT_EQ(v.sync(a), "");
    after = a.state();
    EXPECT_FALSE(after.outbox);
    EXPECT_EQ(after.revision, 1u);
    EXPECT_EQ(after.head_commit_id, saved_commit);
    EXPECT_EQ(after.stage, "Synchronized");
    // The totals cover both cycles. The one upload and the one commit come from the first; the
    // second finds the receipt by the commit's id and sends neither again.
    EXPECT_EQ(count(service, "PUT", v.route("objects/")), 1u);
    EXPECT_EQ(count(service, "POST", v.route("commits")), 1u);
    EXPECT_EQ(count(service, "GET", v.route("commits/" + saved_commit)), 2u); // 404, then the receipt
}

TEST_F(sync_cycle, AStaleCommitIsDroppedAndItsEditsArePublishedNextTime) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a;
    v.first(a);
    a.data.hosts.push_back(host(1, "web"));
    // No other device has published anything: the refusal is scripted, so the next cycle finds the
    // service still at revision 0.
    refuse(service, v.route("commits"), "POST", 409, "STALE_REVISION");
    // A stale commit ends the cycle without an error. It can never be accepted as it is, so the
    // outbox is emptied and the stage asks for another sync.
    EXPECT_EQ(v.sync(a), "");
    EXPECT_EQ(a.state().stage, "Remote changes arrived; sync again to merge");
    EXPECT_FALSE(a.state().outbox);
    EXPECT_EQ(a.state().revision, 0u);

    EXPECT_EQ(v.sync(a), "");
    // The edit was not lost with the dropped commit because it is still in the vault's data, from
    // which the second cycle builds a new one.
    EXPECT_EQ(a.state().revision, 1u);
    EXPECT_EQ(a.state().remote.value()["hosts"].size(), 1u);

    // Any other refusal keeps the commit for the next attempt.
    a.data.hosts.front().label = Text("web-2");
    refuse(service, v.route("commits"), "POST", 409, "MISSING_OBJECT");
    EXPECT_EQ(v.sync(a), "Sync service: MISSING_OBJECT (409)");
    EXPECT_TRUE(a.state().outbox);
    EXPECT_EQ(a.state().stage, "Queued");
}

TEST_F(sync_cycle, ALeftoverCommitRefusedAsStaleIsMergedAndPublishedAnew) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    TwoDevices devices(runtime, service);
    auto& [v, a, b] = devices;
    a.data.hosts.push_back(host(1, "web"));
    // The failure leaves A with a saved commit built on revision 0, which B's commit makes stale
    // below.
    refuse(service, v.route("commits"), "POST", 503, "UNAVAILABLE");
    EXPECT_EQ(v.sync(a), "Sync service: UNAVAILABLE (503)");
    ASSERT_TRUE(a.state().outbox);
    const std::string leftover = a.state().outbox->commit.commit_id;

    // Meanwhile B publishes: A's leftover commit is stale, dropped, and A's edit merged with B's.
    b.data.hosts.push_back(host(2, "db"));
    ASSERT_EQ(v.sync(b), "");
    ASSERT_EQ(b.state().revision, 1u);
    // One cycle does the whole work: the leftover is refused as stale, revision 1 is pulled and
    // merged, and revision 2 is published. A commit refused as stale in the cycle that made it, as
    // in the test above, ends that cycle instead.
    EXPECT_EQ(v.sync(a), "");
    const auto after = a.state();
    EXPECT_EQ(after.stage, "Synchronized");
    EXPECT_EQ(after.revision, 2u);
    // The merged state went out under a new commit id, so the leftover was not simply sent again.
    EXPECT_NE(after.head_commit_id, leftover);
    EXPECT_EQ(after.remote.value()["hosts"].size(), 2u);
    EXPECT_EQ(a.data.hosts.size(), 2u);
}

TEST_F(sync_cycle, SnapshotsOnBothSidesOfAKeyRotationOpenWithTheirEpochsKeys) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a, b, c;
    v.first(a);
    v.join(b, a);
    v.join(c, a);
    a.data.hosts.push_back(host(1, "web"));
    ASSERT_EQ(v.sync(a), "");

    // A rotates at revision 1, leaving C out, and publishes its next edit under the new key.
    state::State sa = a.state();
    const std::string k1(sa.keys.view());
    // Two new ids replace the first 64 characters of the key text, and the rest is carried over
    // unchanged.
    const std::string k2 = new_id() + new_id() + k1.substr(64);
    // The grants of A and B are carried into epoch 2, while C is named as the device left out.
    const sp::Rotation r = Vault::rotation(sa, 2, {*sa.grant, *b.state().grant}, k2, c.state().device_id);
    sa.pending_rotation = state::PendingRotation{r, SecretString(k2)};
    // The rotation is placed in A's saved state as a pending step, so the next sync finds it there
    // and carries it out as after a restart.
    a.saved = std::string(sa.encode().view());
    a.data.hosts.front().label = Text("web-2");
    ASSERT_EQ(v.sync(a), "");
    EXPECT_EQ(a.state().epoch, 2u);
    // The rotation takes no revision of its own: the step from 1 to 2 is the label edit, published
    // under epoch 2 in the same cycle.
    EXPECT_EQ(a.state().revision, 2u);
    EXPECT_FALSE(a.state().pending_rotation);

    // B follows: revision 1 opens with the epoch-1 keys walked back from the new ones, revision 2 with those.
    ASSERT_EQ(v.sync(b), "");
    EXPECT_EQ(b.state().epoch, 2u);
    EXPECT_EQ(b.state().keys.view(), k2);
    EXPECT_EQ(b.state().revision, 2u);
    EXPECT_EQ(host_of(b.data, 1).label, Text("web-2"));

    // C still holds a grant of the vault, but was not carried into epoch 2: its snapshot there is refused.
    const state::State sc = c.state();
    const Vault::Built intruder = [&] {
        // C's entry follows on B's head and is encrypted under the epoch 2 keys, so its place in
        // the history and its decryption give no cause for refusal. What remains is the rule that
        // the signer must belong to the epoch.
        Vault::Built e = Vault::build(sc, 2, b.state().head_commit_id, empty_shared(), 2, k2);
        Vault::finish(sc, e);
        return e;
    }();
    v.append({intruder});
    EXPECT_EQ(v.sync(b), "Snapshot signer was excluded from this encryption epoch");
    EXPECT_EQ(b.state().revision, 2u);
}

TEST_F(sync_cycle, AReceiptForAnotherRevisionKeepsTheOutbox) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a;
    v.first(a);
    a.data.hosts.push_back(host(1, "web"));
    // The reply names the very commit a retry would name, but two revisions on.
    bool injected = false;
    a.on_save = [&](const state::State& s) {
        // The commit id exists only once the commit has been built, so the false receipt can be
        // prepared no earlier than in this save. The flag keeps later saves from injecting a
        // second one.
        if (s.outbox && s.stage == "Queued" && !injected) {
            injected = true;
            inject(service,
                   {{"path", v.route("commits")},
                    {"method", "POST"},
                    {"mode", "reply"},
                    {"status", 200},
                    {"body", json::dump(json::Value{
                                 {"commitId", s.outbox->commit.commit_id}, {"revision", 2}, {"epoch", 1}})}});
        }
    };
    EXPECT_EQ(v.sync(a), "Commit receipt mismatch");
    // A commit built on revision 0 must become revision 1. A receipt that says 2 proves nothing
    // about it, so the commit is kept and the revision does not move.
    EXPECT_TRUE(a.state().outbox);
    EXPECT_EQ(a.state().revision, 0u);
}

TEST_F(sync_cycle, ARolledBackOrRewrittenHeadIsRefusedAndTheRevisionKept) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a;
    v.first(a);
    a.data.hosts.push_back(host(1, "web"));
    ASSERT_EQ(v.sync(a), "");
    const std::string pinned = a.state().head_commit_id;
    const std::string rolled_back = "Sync history rolled back or key epoch changed; keep this local branch";
    // A is pinned at revision 1, epoch 1. The first head lies behind it, the second changes the
    // epoch with no rotation to explain it, and the third names another commit for the same
    // revision.
    const struct {
        json::Value head;
        std::string expected;
    } cases[] = {
        {{{"revision", 0}, {"epoch", 1}, {"commitId", nullptr}}, rolled_back},
        {{{"revision", 1}, {"epoch", 2}, {"commitId", pinned}}, rolled_back},
        {{{"revision", 1}, {"epoch", 1}, {"commitId", new_id()}}, "Sync head changed at a pinned revision"},
    };
    for (const auto& row : cases) {
        json::Value head = row.head;
        head["vaultId"] = v.vault_id;
        control(service, "/__test/head", head);
        const std::string before = a.saved;
        EXPECT_EQ(v.sync(a), row.expected) << json::dump(row.head);
        // The saved text is compared whole, so even a changed stage would be noticed.
        EXPECT_EQ(a.saved, before);
    }
    // Naming the vault without a head removes the false one, and the sync after it shows that the
    // refusals left A able to go on.
    control(service, "/__test/head", json::Value{{"vaultId", v.vault_id}});
    EXPECT_EQ(v.sync(a), "");
}

TEST_F(sync_cycle, ACorruptedObjectIsRefusedAndTheLastGoodRevisionStays) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    TwoDevices devices(runtime, service);
    auto& [v, a, b] = devices;
    a.data.hosts.push_back(host(1, "web"));
    ASSERT_EQ(v.sync(a), "");
    // B needs a good revision 1 before the damage, so that there is something to fall back on.
    ASSERT_EQ(v.sync(b), "");
    a.data.hosts.front().label = Text("web-2");
    ASSERT_EQ(v.sync(a), "");
    // The damage is done after A has published revision 2, so A's upload was sound and only B,
    // reading it later, can notice.
    control(service, "/__test/corrupt", json::Value{{"vaultId", v.vault_id}});
    EXPECT_EQ(v.sync(b), "Snapshot integrity mismatch");
    EXPECT_EQ(b.state().revision, 1u);
    EXPECT_EQ(host_of(b.data, 1).label, Text("web"));
}

TEST_F(sync_cycle, EveryAlteredJournalEntryIsRefusedAndNothingAfterItApplied) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    TwoDevices devices(runtime, service);
    auto& [v, a, b] = devices;
    // The entries are signed by B and pulled by A, which knows B's grant, so a row with no real
    // alteration passes.
    const state::State signer = b.state();
    const json::Value doc = empty_shared();
    using Built = Vault::Built;
    const auto other_key = sp::decode<sp::kKeySize>(std::string(64, '3'));

    // A change made before signing ends up under a valid signature, so another check has to catch
    // it. A change made after signing leaves the signed manifest as it was and makes the entry
    // around it disagree, apart from the signature row, which replaces the signature itself. An
    // empty sentence marks the row that must pass.
    const struct {
        const char* name;
        std::function<void(Built&)> before_signing; // on the manifest and object
        std::function<void(Built&)> after_signing;  // on the change
        std::string expected;
    } cases[] = {
        {"vault", [](Built& e) { e.manifest.vault_id = new_id(); }, {}, "Snapshot manifest scope mismatch"},
        {"device", {}, [](Built& e) { e.change.device_id = new_id(); }, "Snapshot manifest scope mismatch"},
        {"commit",
         {},
         [](Built& e) { e.change.receipt.commit_id = new_id(); },
         "Snapshot manifest scope mismatch"},
        {"base revision", [](Built& e) { e.manifest.base_revision = 2; },
         [](Built& e) { e.change.receipt.revision = 2; }, "Snapshot manifest scope mismatch"},
        {"parent",
         [](Built& e) { e.manifest.parent_commit_id = new_id(); },
         {},
         "Snapshot manifest scope mismatch"},
        {"epoch", {}, [](Built& e) { e.change.receipt.epoch = 1; }, ""}, // the unchanged row: passes
        {"manifest epoch", [](Built& e) { e.manifest.epoch = 2; },
         [](Built& e) { e.change.receipt.epoch = 1; }, "Snapshot manifest scope mismatch"},
        {"two objects",
         {},
         [](Built& e) { e.change.object_ids.push_back(e.manifest.object_id); },
         "Snapshot manifest scope mismatch"},
        {"other object",
         {},
         [](Built& e) { e.change.object_ids = {std::string(64, 'a')}; },
         "Snapshot manifest scope mismatch"},
        {"unknown grant", [](Built& e) { e.manifest.grant_id = new_id(); }, {}, "Unknown snapshot signer"},
        {"grant of another device",
         [&other = a](Built& e) { e.manifest.grant_id = other.state().grant->grant.grant_id; },
         {},
         "Unknown snapshot signer"},
        {"signature",
         {},
         [&](Built& e) {
             auto sm = sp::SignedManifest::parse(
                 std::string(e.change.signed_envelope.begin(), e.change.signed_envelope.end()));
             // A well-formed signature over the same manifest, but made with another key, so it
             // fails on the key and not on its form.
             sm.signature = sp::sign(other_key.span(), sm.manifest.transcript());
             const std::string text = sm.to_json();
             e.change.signed_envelope.assign(text.begin(), text.end());
         },
         "Invalid signature"},
        {"short object",
         [](Built& e) {
             e.object.resize(39);
             // The id is computed again over the shortened bytes, so it matches them and the
             // refusal is due to the length.
             e.manifest.object_id = sp::digest(sp::Message(e.object));
         },
         {},
         "Snapshot integrity mismatch"},
        {"ciphertext",
         [](Built& e) {
             e.object.back() ^= 1;
             // With the id matching the altered bytes, the digest check passes and the flipped bit
             // is found only on decryption.
             e.manifest.object_id = sp::digest(sp::Message(e.object));
         },
         {},
         "Snapshot authentication failed"},
        {"skipped revision", {}, [](Built& e) { e.change.receipt.revision = 3; }, "Invalid change sequence"},
        {"receipt epoch", {}, [](Built& e) { e.change.receipt.epoch = 2; }, "Invalid change sequence"},
    };
    // Every row starts from revision 1, so that the parent is a commit of its own.
    const Built first = Vault::built(signer, 0, "", doc);
    v.append({first});
    ASSERT_EQ(v.sync(a), "");
    ASSERT_EQ(a.state().revision, 1u);
    // The state at revision 1 is put back after each row, so the passing row, which moves A on to
    // revision 3, does not affect the rows that follow.
    const std::string at_one = a.saved;
    const std::string parent = first.manifest.commit_id;
    for (const auto& row : cases) {
        v.truncate(1);
        // The entry is built but not yet signed: before_signing has to run between build and
        // finish, or its change would not be covered by the signature.
        Built bad = Vault::build(signer, 1, parent, doc);
        if (row.before_signing)
            row.before_signing(bad);
        Vault::finish(signer, bad);
        if (row.after_signing)
            row.after_signing(bad);
        // A sound entry after it must not be applied either.
        Built next = Vault::built(signer, 2, bad.change.receipt.commit_id, doc);
        v.append({bad, next});
        EXPECT_EQ(v.sync(a), row.expected) << row.name;
        // The passing row applies both entries, 1 + 2 = 3. For the others A stays at 1, so the
        // sound entry behind the bad one was not applied.
        EXPECT_EQ(a.state().revision, row.expected.empty() ? 3u : 1u) << row.name;
        a.saved = at_one;
    }

    // An object stored under the id of another one is refused before decryption.
    v.truncate(1);
    Built swapped = Vault::built(signer, 1, parent, doc);
    // A second build of the same document gives other bytes, so the object is a proper ciphertext
    // that merely does not match the id in the manifest.
    swapped.object = Vault::build(signer, 1, parent, doc).object;
    v.append({swapped});
    EXPECT_EQ(v.sync(a), "Snapshot integrity mismatch");
    EXPECT_EQ(a.state().revision, 1u);
}

TEST_F(sync_cycle, EnvelopesAreBoundedAndSnapshotsMustBeSharedDocuments) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    TwoDevices devices(runtime, service);
    auto& [v, a, b] = devices;
    const state::State signer = b.state();
    const json::Value doc = empty_shared();

    // Padded after the manifest's JSON text: 16,384 bytes pass, one more does not.
    Vault::Built exact = Vault::build(signer, 0, "", doc);
    Vault::finish(signer, exact);
    // finish is called twice: once to learn the length of the plain envelope and once to replace
    // it with a padded one. If the plain text took 700 bytes, 15,684 spaces would fill it up to
    // 16,384.
    const std::size_t plain = exact.change.signed_envelope.size();
    Vault::finish(signer, exact, std::string(16'384 - plain, ' '));
    ASSERT_EQ(exact.change.signed_envelope.size(), 16'384u);
    Vault::Built over = Vault::build(signer, 1, exact.manifest.commit_id, doc);
    Vault::finish(signer, over);
    Vault::finish(signer, over, std::string(16'385 - over.change.signed_envelope.size(), ' '));
    v.append({exact, over});
    EXPECT_EQ(v.sync(a), "Invalid change sequence");
    // The entry at the limit was applied before the longer one was refused, which is why A stands
    // at 1 and not at 0.
    EXPECT_EQ(a.state().revision, 1u);

    json::Value not_shared = doc;
    // The entry is signed and encrypted properly, but its host has no id, so only the check of the
    // decrypted document can refuse it.
    not_shared["hosts"] = json::Value::array({json::Value{{"label", "no id"}}});
    Vault::Built odd = Vault::built(signer, 1, exact.manifest.commit_id, not_shared);
    // Removes the oversized entry and keeps the one at revision 1, which is the parent of the new
    // entry.
    v.truncate(1);
    v.append({odd});
    EXPECT_NE(v.sync(a), "");
    EXPECT_EQ(a.state().revision, 1u);
}

TEST_F(sync_cycle, PagesAreCheckedAndALongBacklogTakesSeveralCycles) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    TwoDevices devices(runtime, service);
    auto& [v, a, b] = devices;
    const state::State signer = b.state();
    const json::Value doc = empty_shared();
    // One real entry puts the service's head at revision 1, so A, at 0, has a reason to ask for
    // the page that the rows replace.
    v.append({Vault::built(signer, 0, "", doc)});

    // The query is part of the path that is matched, so it must equal A's first request, including
    // the limit of 100.
    const std::string first_page = v.route("changes?epoch=1&revision=0&limit=100");
    json::Value many = json::Value::array();
    // One entry more than the limit in the request allows.
    for (int i = 0; i < 101; ++i)
        many.push_back(Vault::change_json(Vault::built(signer, 0, "", doc).change));
    auto page = [&](json::Value data, json::Value head) {
        return json::dump(
            json::Value{{"data", std::move(data)}, {"head", std::move(head)}, {"nextCursor", nullptr}});
    };
    const json::Value head1{{"revision", 1}, {"epoch", 1}, {"commitId", new_id()}};
    // The rows are a page that is too long, a head of another epoch, and an empty page although
    // its head says that revision 1 exists. The last page is consistent in itself, empty with a
    // head at 0, but it leaves A short of the service's real head, so the cycle ends asking for
    // another sync.
    const struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {page(many, {{"revision", 101}, {"epoch", 1}, {"commitId", new_id()}}), "Invalid change page"},
        {page(json::Value::array(), {{"revision", 1}, {"epoch", 2}, {"commitId", new_id()}}),
         "Invalid change page"},
        {page(json::Value::array(), head1), "Incomplete change page"},
        {page(json::Value::array(), {{"revision", 0}, {"epoch", 1}, {"commitId", nullptr}}),
         "Sync history is still downloading; sync again to continue safely"},
    };
    for (const auto& row : cases) {
        inject(service, {{"path", first_page},
                         {"method", "GET"},
                         {"mode", "reply"},
                         {"status", 200},
                         {"body", row.body}});
        EXPECT_EQ(v.sync(a), row.expected);
        EXPECT_EQ(a.state().revision, 0u);
    }

    // 1,500 entries: one cycle applies ten pages, the next one the rest.
    const auto backlog = chain(signer, 1500, [&](std::uint64_t) { return doc; });
    v.truncate(0);
    v.append(backlog);
    EXPECT_EQ(v.sync(a), "Sync history is still downloading; sync again to continue safely");
    // Ten pages of 100 entries are kept although the cycle ended with a sentence. The second cycle
    // starts after revision 1,000 and needs only the remaining 500.
    EXPECT_EQ(a.state().revision, 1000u);
    EXPECT_EQ(v.sync(a), "");
    EXPECT_EQ(a.state().revision, 1500u);
    EXPECT_EQ(a.state().head_commit_id, backlog.back().manifest.commit_id);
    EXPECT_EQ(a.state().stage, "Synchronized");
}

TEST_F(sync_cycle, AnInterruptedPullResumesWhereItStopped) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    TwoDevices devices(runtime, service);
    auto& [v, a, b] = devices;
    const state::State signer = b.state();
    // The labels count from 0 and the revisions from 1, so revision 25 holds "web-24" and the last
    // one, revision 50, holds "web-49".
    const auto entries = chain(signer, 50, [](std::uint64_t r) {
        records::VaultData data;
        data.hosts.push_back(host(1, "web-" + std::to_string(r)));
        return merge::project(data);
    });
    v.append(entries);

    // The vault locks while the 25th entry is being saved: the save refuses, as the application's does.
    a.on_save = [&](const state::State& s) {
        if (s.revision == 25)
            throw Error("Vault locked; sync cancelled");
    };
    EXPECT_EQ(v.sync(a), "Vault locked; sync cancelled");
    // Each entry is saved as it is applied, so the refused save costs only its own entry and the
    // 24 before it stay.
    EXPECT_EQ(a.state().revision, 24u);
    a.on_save = nullptr;
    EXPECT_EQ(v.sync(a), "");
    EXPECT_EQ(a.state().revision, 50u);
    EXPECT_EQ(host_of(a.data, 1).label, Text("web-49"));
    // Index 24 is revision 25: its object was fetched, its save failed, and it was fetched again.
    // The others are fetched once, so the second cycle did not start over.
    for (unsigned r = 0; r < 50; ++r)
        EXPECT_EQ(count(service, "GET", v.route("objects/" + entries[r].manifest.object_id)),
                  r == 24 ? 2u : 1u)
            << r;
}

TEST_F(sync_cycle, APausedDeviceSendsNothingEvenWithAnOutboxWaiting) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    Vault v(runtime, service);
    SyncedDevice a;
    v.first(a);
    a.data.hosts.push_back(host(1, "web"));
    // The refused commit leaves an outbox behind, which an active device would try to send in its
    // next cycle.
    refuse(service, v.route("commits"), "POST", 503, "UNAVAILABLE");
    EXPECT_EQ(v.sync(a), "Sync service: UNAVAILABLE (503)");
    state::State paused = a.state();
    ASSERT_TRUE(paused.outbox);
    paused.paused = true;
    // The pause is written straight into the saved state, from which the next sync starts.
    a.saved = std::string(paused.encode().view());
    auto vault_requests = [&] {
        std::size_t n = 0;
        for (const char* method : {"GET", "POST", "PUT"})
            n += count(service, method, "/v1/vaults/" + v.vault_id + "/");
        return n;
    };
    const std::size_t before = vault_requests();
    EXPECT_EQ(v.sync(a), "Sync is paused");
    EXPECT_EQ(vault_requests(), before);
}
