// The key history a device follows: rotations built here with the vault's real keys and served by the sync
// service double in place of its own history, each variant checked against what the device pinned.
#include "device_fixture.hpp"
#include "tolvane/sync_client/rotation.hpp"
#include "tolvane/sync_protocol/key_transfer.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <algorithm>
#include <optional>

using namespace tolvane;
using namespace tolvane::sync_client;
using namespace tolvane::sync_client::testing;
namespace sp = tolvane::sync_protocol;

namespace {

// 64 sync-key bytes as hex: a new content key beside the vault's authorization secret.
std::string next_keys(std::string_view keys) {
    return new_id() + new_id() + std::string(keys.substr(64));
}

std::string hex_of(const sp::SecretArray<32>& a) {
    return hex::encode(a.span());
}

// Signs `member`'s grant with the root key of `keys` (64 sync-key bytes as hex).
void sign_grant(sp::SignedGrant& member, std::string_view keys) {
    const auto root = sp::decode<32>(keys.substr(64));
    member.signature = sp::sign(root.span(), member.grant.transcript());
}

// `member` granted `keys` at `epoch`: the keys sealed to it, signed.
void grant_keys(sp::SignedGrant& member, std::uint64_t epoch, std::string_view keys) {
    member.grant.epoch = epoch;
    member.grant.envelope = sp::seal_keys(member.grant, sp::decode<64>(keys).span());
    sign_grant(member, keys);
}

// Signs a rotation as the device `signer` would prepare it: every recipient re-granted for the new epoch
// with the new keys sealed to it, the previous keys wrapped, both signatures.
struct RotationBuilder {
    const state::State& signer;

    sp::Rotation build(std::uint64_t epoch, std::string previous_digest, std::vector<sp::SignedGrant> members,
                       std::string_view new_keys, std::string_view previous_keys,
                       std::uint64_t base_revision = 0, std::string parent = "",
                       std::optional<std::string> remove_device = std::nullopt) const {
        sp::Rotation r;
        r.request_id = new_id();
        r.vault_id = signer.vault_id;
        r.epoch = epoch;
        r.base_revision = base_revision;
        r.parent_commit_id = std::move(parent);
        r.previous_digest = std::move(previous_digest);
        r.signer_grant_id = signer.grant->grant.grant_id;
        r.remove_device = std::move(remove_device);
        for (auto member : members) {
            grant_keys(member, epoch, new_keys);
            r.recipients.push_back(std::move(member));
        }
        std::sort(r.recipients.begin(), r.recipients.end(),
                  [](const auto& x, const auto& y) { return x.grant.grant_id < y.grant.grant_id; });
        r.history = std::string(rotation::wrap(new_keys, previous_keys, r).view());
        sign(r);
        return r;
    }

    void sign(sp::Rotation& r) const {
        const auto root = sp::decode<32>(signer.keys.view().substr(64));
        const auto device = sp::decode<32>(signer.signing_secret.view());
        const std::string transcript = r.transcript();
        r.root_signature = sp::sign(root.span(), transcript);
        r.device_signature = sp::sign(device.span(), transcript);
    }
};

class sync_rotation_keys : public SyncDevices {
protected:
    // Serves `rotations` (and the double's real active grants) for the device's next inventory request.
    void serve(const Device& d, const std::vector<sp::Rotation>& rotations) {
        json::Value list = json::Value::array();
        for (const auto& r : rotations)
            list.push_back(json::parse(r.to_json()));
        inject(*s, json::Value{{"path", vault_path(d, "key-rotations")},
                               {"method", "GET"},
                               {"mode", "reply"},
                               {"body", json::dump(json::Value{{"active", json::Value::array()},
                                                               {"rotations", list}})}});
    }

    // Serves `grants` as the vault's device grants for the device's next request of them.
    void serve_grants(const Device& d, const std::vector<sp::SignedGrant>& grants) {
        json::Value items = json::Value::array();
        for (const auto& g : grants)
            items.push_back(json::parse(g.to_json()));
        inject(*s, json::Value{{"path", vault_path(d, "device-grants")},
                               {"method", "GET"},
                               {"mode", "reply"},
                               {"body", json::dump(json::Value{{"data", items}})}});
    }

    // `d`, in state `device`, follows the `served` history: the outcome's sentence is `sentence`, and a
    // refused history leaves nothing saved, but for the stage of a device the history removed.
    void expect_followed(Device& d, const state::State& device, const std::vector<sp::Rotation>& served,
                         const std::string& sentence, const std::string& name) {
        serve(d, served);
        const std::size_t saves = d.history.size();
        EXPECT_EQ(rotation_keys(d, device), sentence) << name;
        if (sentence == rotation::kExcludedSentence) {
            ASSERT_EQ(d.history.size(), saves + 1) << name << ": the stage saved";
            const state::State& saved = d.history.back();
            EXPECT_EQ(saved.stage, rotation::kRemovedStage) << name;
            EXPECT_EQ(saved.keys.view(), device.keys.view()) << name << ": the pinned keys stay";
            EXPECT_EQ(saved.epoch, device.epoch) << name;
            EXPECT_EQ(saved.rotations, device.rotations) << name;
        } else if (sentence != "(no error)") {
            EXPECT_EQ(d.history.size(), saves) << name << ": nothing of the refused history saved";
        }
    }

    std::string rotation_keys(Device& d, state::State st) {
        client::Client c(runtime.blocking_executor(), std::move(st));
        const std::string outcome = sentence([&]() -> boost::asio::awaitable<void> {
            auto token = co_await c.authenticated(d.save);
            co_await c.rotation_keys(d.save, std::move(token));
        });
        return outcome;
    }
};

} // namespace

TEST_F(sync_rotation_keys, ServedHistoryIsVerifiedAgainstThePinnedOne) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    auto [a, b] = two_devices();
    const state::State sa = a->state();
    const state::State sb = b->state();
    const RotationBuilder by_a{sa};
    const std::string k1(sa.keys.view());
    const std::string k2 = next_keys(k1);
    const std::string k3 = next_keys(k1);
    const std::vector<sp::SignedGrant> both{*sa.grant, *sb.grant};

    const sp::Rotation r2 = by_a.build(2, "", both, k2, k1);
    const sp::Rotation r3 = by_a.build(3, r2.digest(), both, k3, k2);

    // Variants of the served history.
    sp::Rotation broken_chain = by_a.build(3, std::string(64, 'a'), both, k3, k2);
    sp::Rotation skipped_epoch = by_a.build(4, r2.digest(), both, k3, k2);
    sp::Rotation unknown_signer = r2;
    unknown_signer.signer_grant_id = new_id();
    by_a.sign(unknown_signer);
    sp::Rotation forged = r2;
    forged.root_signature = r3.root_signature;
    sp::SignedGrant moved_b = *sb.grant;
    moved_b.grant.enrollment.exchange_public_key = sa.exchange_public_key;
    const sp::Rotation changed_identity = by_a.build(2, "", {*sa.grant, moved_b}, k2, k1);
    const sp::Rotation without_b = by_a.build(2, "", {*sa.grant}, k2, k1);
    const sp::Rotation other_pin = by_a.build(2, "", both, k2, k1);
    const std::string stranger = next_keys(k1);
    const sp::Rotation foreign_history = by_a.build(2, "", both, k2, stranger);
    const sp::Rotation early = by_a.build(2, "", both, k2, k1);

    state::State pinned_r2 = sb;
    pinned_r2.rotations = {r2};
    pinned_r2.epoch = 2;
    pinned_r2.keys = SecretString(k2);
    state::State ahead = sb;
    ahead.epoch = 2;
    state::State moved_on = sb;
    moved_on.revision = 5;
    moved_on.head_commit_id = new_id();
    state::State at_cutover = sb;
    at_cutover.revision = 3;
    at_cutover.head_commit_id = new_id();
    const sp::Rotation cutover_elsewhere = by_a.build(2, "", both, k2, k1, 3, new_id());

    const struct {
        const char* name;
        const state::State& device;
        std::vector<sp::Rotation> served;
        std::string sentence;
    } cases[] = {
        {"rolled back", pinned_r2, {}, "Encryption history rolled back"},
        {"broken digest chain", sb, {r2, broken_chain}, "Invalid encryption history sequence"},
        {"skipped epoch", sb, {r2, skipped_epoch}, "Invalid encryption history sequence"},
        {"unknown signer", sb, {unknown_signer}, "Unknown rotation signer"},
        {"forged signature", sb, {forged}, "Invalid signature"},
        {"recipient identity changed", sb, {changed_identity}, "Rotation changed device identity"},
        {"excluded device", sb, {without_b}, "This device was excluded from the new encryption key"},
        {"pinned rotation changed", pinned_r2, {other_pin}, "Pinned encryption history changed"},
        {"new keys from another history",
         sb,
         {foreign_history},
         "Rotated key history does not match this device's pinned key"},
        {"epoch rolled back", ahead, {}, "Encryption epoch rolled back"},
        {"below the journal position", moved_on, {early}, "Rotation rewrote pinned history"},
        {"cutover on another parent",
         at_cutover,
         {cutover_elsewhere},
         "Encryption cutover changed the pinned parent"},
    };
    // Each a refusal: the pinned keys and rotations stay.
    for (const auto& row : cases)
        expect_followed(*b, row.device, row.served, row.sentence, row.name);

    // The vault's grants and the inventory's bounds.
    sp::SignedGrant other_account = *sa.grant;
    other_account.grant.enrollment.account_id = new_id();
    sign_grant(other_account, k1);
    serve(*b, {});
    serve_grants(*b, std::vector<sp::SignedGrant>(33, *sa.grant));
    EXPECT_EQ(rotation_keys(*b, sb), "Grant limit exceeded");
    serve(*b, {});
    serve_grants(*b, {*sa.grant, other_account});
    EXPECT_EQ(rotation_keys(*b, sb), "Grant scope mismatch");
    json::Value crowded = json::Value::array();
    for (int i = 0; i < 33; ++i)
        crowded.push_back(json::parse(sa.grant->to_json()));
    inject(*s, json::Value{{"path", vault_path(*b, "key-rotations")},
                           {"method", "GET"},
                           {"mode", "reply"},
                           {"body", json::dump(json::Value{{"active", crowded},
                                                           {"rotations", json::Value::array()},
                                                           {"note", "other keys are ignored"}})}});
    EXPECT_EQ(rotation_keys(*b, sb), "Rotation inventory exceeds limit");

    // The sound history: b installs the newest keys, and every older epoch's keys walk back from them.
    serve(*b, {r2, r3});
    ASSERT_EQ(rotation_keys(*b, sb), "(no error)");
    const state::State after = b->state();
    EXPECT_EQ(after.epoch, 3u);
    EXPECT_EQ(after.keys.view(), k3);
    EXPECT_EQ(after.rotations, (std::vector<sp::Rotation>{r2, r3}));
    EXPECT_EQ(rotation::keys_at(after, 3).view(), k3);
    EXPECT_EQ(rotation::keys_at(after, 2).view(), k2);
    EXPECT_EQ(rotation::keys_at(after, 1).view(), k1);

    // A second run over the same history saves nothing.
    serve(*b, {r2, r3});
    const std::size_t saves = b->history.size();
    ASSERT_EQ(rotation_keys(*b, after), "(no error)");
    EXPECT_EQ(b->history.size(), saves);
}

TEST(sync_rotation, KeysPerEpochAndTheWrappedHistory) {
    state::State st;
    st.vault_id = new_id();
    auto root = sp::random<32>();
    st.root_public_key = sp::public_key(root.span());
    const std::string k1 = new_id() + new_id() + hex_of(root);
    const std::string k2 = next_keys(k1);

    sp::Rotation r;
    r.request_id = new_id();
    r.vault_id = st.vault_id;
    r.epoch = 2;
    r.base_revision = 4;
    r.parent_commit_id = new_id();
    r.signer_grant_id = new_id();
    r.history = std::string(rotation::wrap(k2, k1, r).view());
    ASSERT_EQ(r.history.size(), 208u);
    EXPECT_EQ(rotation::unwrap(k2, r, st.root_public_key).view(), k1);

    // Any field of the associated data altered, or the wrong keys, and the history does not open.
    for (auto alter : std::vector<std::function<void(sp::Rotation&)>>{
             [](sp::Rotation& x) { x.request_id = new_id(); },
             [](sp::Rotation& x) { x.base_revision = 5; },
             [](sp::Rotation& x) { x.parent_commit_id = new_id(); },
             [](sp::Rotation& x) { x.signer_grant_id = new_id(); },
             [](sp::Rotation& x) { x.remove_device = new_id(); },
         }) {
        sp::Rotation altered = r;
        alter(altered);
        EXPECT_THROW(
            {
                try {
                    rotation::unwrap(k2, altered, st.root_public_key);
                } catch (const Error& e) {
                    EXPECT_EQ(e.sentence(), "Key history authentication failed");
                    throw;
                }
            },
            Error);
    }
    try {
        rotation::unwrap(k1, r, st.root_public_key);
        ADD_FAILURE() << "opened with the wrong keys";
    } catch (const Error& e) {
        EXPECT_EQ(e.sentence(), "Key history authentication failed");
    }
    try {
        rotation::unwrap(k2, r, sp::public_key(sp::random<32>().span()));
        ADD_FAILURE() << "accepted keys of another vault";
    } catch (const Error& e) {
        EXPECT_EQ(e.sentence(), "Key history authorization mismatch");
    }
    for (const std::string& bad : {std::string(128, 'A'), k2.substr(2)}) {
        try {
            rotation::unwrap(bad, r, st.root_public_key);
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.sentence(), "Invalid hex field");
        }
    }

    // The epoch of a revision and the keys of an epoch.
    st.keys = SecretString(k2);
    st.epoch = 2;
    st.rotations = {r};
    EXPECT_EQ(rotation::epoch_at(st, 4), 1u);
    EXPECT_EQ(rotation::epoch_at(st, 5), 2u);
    EXPECT_EQ(rotation::keys_at(st, 1).view(), k1);
    for (std::uint64_t unknown : {0u, 3u}) {
        try {
            rotation::keys_at(st, unknown);
            ADD_FAILURE() << unknown;
        } catch (const Error& e) {
            EXPECT_EQ(e.sentence(), "Unknown snapshot key epoch");
        }
    }
    // Granted at epoch 2 before the rotation that led there was loaded: epoch 1 is unknown, not guessed.
    st.rotations.clear();
    try {
        rotation::keys_at(st, 1);
        ADD_FAILURE() << "newer keys handed out as the older epoch's";
    } catch (const Error& e) {
        EXPECT_EQ(e.sentence(), "Unknown snapshot key epoch");
    }
}

TEST_F(sync_rotation_keys, APendingRotationIsPublishedOnceOrDroppedWhenOvertaken) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    auto [a, b] = two_devices();
    const state::State sa = a->state();
    const state::State sb = b->state();
    const std::string k1(sa.keys.view());
    const std::vector<sp::SignedGrant> both{*sa.grant, *sb.grant};
    auto finish = [&](Device& d) {
        client::Client c(runtime.blocking_executor(), d.state());
        return sentence([&]() -> boost::asio::awaitable<void> {
            auto token = co_await c.authenticated(d.save);
            co_await c.finish_rotation(d.save, std::move(token));
        });
    };
    auto prepare = [&](Device& d, const sp::Rotation& r, const std::string& keys) {
        state::State st = d.state();
        st.pending_rotation = state::PendingRotation{r, SecretString(keys)};
        client::Client c(runtime.blocking_executor(), std::move(st));
        c.checkpoint(d.save);
    };
    const std::string route = vault_path(*a, "key-rotations");

    // a's rotation: accepted, the reply lost. The retry finds it by its request id and only installs it.
    const std::string k2 = next_keys(k1);
    const sp::Rotation mine = RotationBuilder{sa}.build(2, "", both, k2, k1);
    prepare(*a, mine, k2);
    inject(*s, json::Value{{"path", route}, {"method", "POST"}, {"mode", "apply-then-drop"}});
    EXPECT_NE(finish(*a), "(no error)");
    ASSERT_TRUE(a->state().pending_rotation);
    ASSERT_EQ(finish(*a), "(no error)");
    const state::State rotated = a->state();
    EXPECT_FALSE(rotated.pending_rotation);
    EXPECT_EQ(rotated.stage, "Encryption key rotated");
    EXPECT_EQ(rotated.epoch, 2u);
    EXPECT_EQ(rotated.keys.view(), k2);
    EXPECT_EQ(log_of(route, "POST").size(), 1u);

    // b prepared its own rotation to epoch 2 meanwhile: overtaken, dropped, and a's keys installed.
    const std::string other = next_keys(k1);
    prepare(*b, RotationBuilder{sb}.build(2, "", both, other, k1), other);
    EXPECT_EQ(finish(*b), "Another device rotated keys; retry with the current encryption key");
    EXPECT_FALSE(b->state().pending_rotation);
    EXPECT_EQ(b->state().keys.view(), k2);
    EXPECT_EQ(log_of(route, "POST").size(), 1u);

    // The same request id accepted with other content: the pending rotation stays, nothing is posted.
    sp::Rotation contradicted = RotationBuilder{sb}.build(2, "", both, other, k1);
    contradicted.request_id = mine.request_id;
    RotationBuilder{sb}.sign(contradicted);
    prepare(*b, contradicted, other);
    EXPECT_EQ(finish(*b), "Rotation retry outcome changed");
    EXPECT_TRUE(b->state().pending_rotation);
    EXPECT_EQ(log_of(route, "POST").size(), 1u);
}

// After A removed C, a rotation that seals the next key to C's old grant again is refused by a follower,
// whether it pinned the removal already or meets both rotations at once, and it keeps its epoch. C approved
// again (a new grant, issued since the removal) is followed.
TEST_F(sync_rotation_keys, ARotationBringingBackARemovedDeviceIsRefused) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    auto [a, b] = two_devices();
    auto c = signed_in(a.get());
    EXPECT_EQ(enroll(*c), "Waiting for approval on your trusted device");
    const auto enrolled = *c->state().enrollment;
    ASSERT_EQ(approve(*a, enrolled, enrolled.digest()), "(no error)");
    ASSERT_EQ(enroll(*c), "(no error)");
    const state::State sa = a->state();
    const state::State sb = b->state();
    const sp::SignedGrant old_c = *c->state().grant;
    const RotationBuilder by_a{sa};
    const std::string k1(sa.keys.view());
    const std::string k2 = next_keys(k1);
    const std::string k3 = next_keys(k1);

    const sp::Rotation removal =
        by_a.build(2, "", {*sa.grant, *sb.grant}, k2, k1, 0, "", old_c.grant.enrollment.device_id);
    const sp::Rotation back = by_a.build(3, removal.digest(), {*sa.grant, *sb.grant, old_c}, k3, k2);

    // C approved again under its own device id: a new enrollment and grant id, issued at epoch 2.
    sp::SignedGrant new_c = old_c;
    new_c.grant.grant_id = new_id();
    new_c.grant.enrollment.request_id = new_id();
    grant_keys(new_c, 2, k2);
    const sp::Rotation approved_again =
        by_a.build(3, removal.digest(), {*sa.grant, *sb.grant, new_c}, k3, k2);
    // C's old grant as `back` re-issued it, listed among the vault's grants as if approved at epoch 3.
    const auto reissued = std::find_if(back.recipients.begin(), back.recipients.end(), [&](const auto& g) {
        return g.grant.grant_id == old_c.grant.grant_id;
    });
    ASSERT_NE(reissued, back.recipients.end());

    state::State pinned_removal = sb;
    pinned_removal.rotations = {removal};
    pinned_removal.epoch = 2;
    pinned_removal.keys = SecretString(k2);

    const std::vector<sp::SignedGrant> originals{*sa.grant, *sb.grant, old_c};
    const struct {
        const char* name;
        const state::State& device;
        std::vector<sp::Rotation> served;
        std::vector<sp::SignedGrant> grants;
        std::string sentence;
    } cases[] = {
        {"removal pinned",
         pinned_removal,
         {removal, back},
         originals,
         "The sync service lists a removed device as active"},
        {"both new", sb, {removal, back}, originals, "The sync service lists a removed device as active"},
        {"old grant listed at the new epoch",
         pinned_removal,
         {removal, back},
         {*sa.grant, *sb.grant, *reissued},
         "The sync service lists a removed device as active"},
        {"approved again",
         pinned_removal,
         {removal, approved_again},
         {*sa.grant, *sb.grant, old_c, new_c},
         "(no error)"},
    };
    for (const auto& row : cases) {
        serve_grants(*b, row.grants);
        expect_followed(*b, row.device, row.served, row.sentence, row.name);
        if (row.sentence == "(no error)") {
            EXPECT_EQ(b->state().epoch, 3u) << row.name;
            EXPECT_EQ(b->state().keys.view(), k3) << row.name;
        }
    }
}
