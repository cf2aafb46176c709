// Enrollment and approval against the sync service double: the first device granting itself, a joining
// device waiting for approval, the fingerprint comparison, and every id saved before the request it names
// so that a lost reply is retried with the same id and applied once.
#include "device_fixture.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

using namespace tolvane;
using namespace tolvane::sync_client;
using namespace tolvane::sync_client::testing;
namespace sp = tolvane::sync_protocol;

namespace {

class sync_enrollment : public SyncDevices {
protected:
    // The posted grants' ids, in arrival order.
    std::vector<std::string> posted_grant_ids(const Device& d) {
        std::vector<std::string> out;
        for (const auto& entry : log_of(vault_path(d, "device-grants"), "POST"))
            out.push_back(entry["body"]["signedGrant"]["grant"]["grantId"]);
        return out;
    }
};

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

} // namespace

TEST_F(sync_enrollment, TwoDevicesEnrollApproveAndBothHoldTheSameKeys) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    auto a = signed_in();
    watch(*a);
    ASSERT_EQ(enroll(*a), "(no error)");
    const state::State first = a->state();
    EXPECT_EQ(first.stage, "Ready to sync");
    ASSERT_TRUE(first.grant && first.enrollment);
    EXPECT_FALSE(first.bootstrap_pending);
    // The request id and the self-grant were saved before their requests went out.
    const auto enrollments = log_of(vault_path(*a, "enrollments"), "POST");
    ASSERT_EQ(enrollments.size(), 1u);
    EXPECT_EQ(enrollments[0]["body"]["requestId"], *first.enrollment_request_id);
    const std::string enrollments_route = vault_path(*a, "enrollments");
    const std::string grants_route = vault_path(*a, "device-grants");
    EXPECT_TRUE(saved_before_sent(
        *a, [&](const state::State& st) { return st.enrollment_request_id == first.enrollment_request_id; },
        [&](const json::Value& entry) {
            return entry["path"] == enrollments_route && entry["body"].is_object() &&
                   entry["body"].value("requestId", "") == *first.enrollment_request_id;
        }));
    EXPECT_EQ(posted_grant_ids(*a), std::vector<std::string>{first.grant->grant.grant_id});
    auto posts_grant = [&](const std::string& grant_id) {
        return [&, grant_id](const json::Value& entry) {
            return entry["path"] == grants_route && entry["method"] == "POST" &&
                   entry["body"]["signedGrant"]["grant"]["grantId"] == grant_id;
        };
    };
    EXPECT_TRUE(saved_before_sent(
        *a, [&](const state::State& st) { return st.bootstrap_pending && st.grant == first.grant; },
        posts_grant(first.grant->grant.grant_id)));

    auto b = signed_in(a.get());
    EXPECT_EQ(enroll(*b), "Waiting for approval on your trusted device");
    const sp::Enrollment joining = *b->state().enrollment;
    EXPECT_TRUE(b->state().keys.empty());

    // The trusted device lists the very enrollment the new device saved; its fingerprint is the same.
    const auto listed = pending(*a);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], joining);
    EXPECT_EQ(listed[0].digest(), joining.digest());

    const std::size_t posts_before = posted_grant_ids(*a).size();
    EXPECT_EQ(approve(*a, listed[0], upper(joining.digest())),
              "Compare the exact enrollment fingerprint on the new device");
    EXPECT_EQ(posted_grant_ids(*a).size(), posts_before);

    ASSERT_EQ(approve(*a, listed[0], joining.digest()), "(no error)");
    const auto posted = posted_grant_ids(*a);
    ASSERT_EQ(posted.size(), posts_before + 1);
    EXPECT_TRUE(saved_before_sent(
        *a,
        [&](const state::State& st) {
            return st.pending_approval && st.pending_approval->grant.grant_id == posted.back();
        },
        posts_grant(posted.back())));
    EXPECT_FALSE(a->state().pending_approval);
    EXPECT_TRUE(pending(*a).empty());

    ASSERT_EQ(enroll(*b), "(no error)");
    const state::State joined = b->state();
    EXPECT_EQ(joined.stage, "Ready to sync");
    EXPECT_EQ(joined.epoch, 1u);
    EXPECT_EQ(joined.keys.view(), a->state().keys.view());
    EXPECT_EQ(joined.grant->grant.grant_id, posted.back());

    // Enrolling again only rebinds: no new enrollment, no new grant.
    ASSERT_EQ(enroll(*b), "(no error)");
    EXPECT_EQ(log_of(vault_path(*b, "enrollments"), "POST").size(), 2u);
    EXPECT_EQ(posted_grant_ids(*a).size(), posts_before + 1);
}

TEST_F(sync_enrollment, ApprovalNeedsTheExactFingerprintAndScope) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    auto a = signed_in();
    ASSERT_EQ(enroll(*a), "(no error)");
    auto b = signed_in(a.get());
    ASSERT_EQ(enroll(*b), "Waiting for approval on your trusted device");
    const sp::Enrollment e = *b->state().enrollment;
    const std::string f = e.digest();
    sp::Enrollment other_vault = e;
    other_vault.vault_id = std::string(32, 'a');
    sp::Enrollment other_account = e;
    other_account.account_id = std::string(32, 'b');
    sp::Enrollment malformed = e;
    malformed.signing_public_key = upper(malformed.signing_public_key);

    const struct {
        const char* name;
        sp::Enrollment enrollment;
        std::string digest;
        std::string sentence;
    } cases[] = {
        {"upper case", e, upper(f), "Compare the exact enrollment fingerprint on the new device"},
        {"one digit changed", e, f.substr(0, 63) + (f[63] == '0' ? "1" : "0"),
         "Compare the exact enrollment fingerprint on the new device"},
        {"prefix only", e, f.substr(0, 16), "Compare the exact enrollment fingerprint on the new device"},
        {"with a space", e, " " + f, "Compare the exact enrollment fingerprint on the new device"},
        {"other vault, its own digest", other_vault, other_vault.digest(),
         "Compare the exact enrollment fingerprint on the new device"},
        {"other account, its own digest", other_account, other_account.digest(),
         "Compare the exact enrollment fingerprint on the new device"},
        {"malformed enrollment", malformed, f, "Invalid enrollment fields"},
    };
    // Requests about this vault (tests running beside this one share the double and its log).
    auto vault_requests = [&] {
        std::size_t n = 0;
        for (const auto& entry : json::parse(control(*s, "/__test/log", std::nullopt)))
            n += std::string(entry["path"]).find(e.vault_id) != std::string::npos;
        return n;
    };
    const std::size_t requests = vault_requests();
    const std::size_t saves = a->history.size();
    for (const auto& row : cases)
        EXPECT_EQ(approve(*a, row.enrollment, row.digest), row.sentence) << row.name;
    // Nothing reached the service and nothing was saved.
    EXPECT_EQ(vault_requests(), requests);
    EXPECT_EQ(a->history.size(), saves);
    EXPECT_FALSE(a->state().pending_approval);
}

TEST_F(sync_enrollment, LostRepliesAreRetriedWithTheSameIdsAndAppliedOnce) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    auto a = signed_in();
    // The first device's own grant: applied, then the reply lost. The next run publishes the same grant.
    const std::string vault_id = a->state().vault_id;
    inject(*s, json::Value{{"path", "/v1/vaults/" + vault_id + "/device-grants"},
                           {"method", "POST"},
                           {"mode", "apply-then-drop"}});
    EXPECT_NE(enroll(*a), "(no error)");
    ASSERT_TRUE(a->state().bootstrap_pending);
    ASSERT_EQ(enroll(*a), "(no error)");
    const std::string own = a->state().grant->grant.grant_id;
    EXPECT_EQ(posted_grant_ids(*a), (std::vector<std::string>{own, own}));

    // The approval: applied, reply lost; the retry finds it on the service and posts nothing more.
    auto b = signed_in(a.get());
    // The enrollment: applied, reply lost; the retry carries the same request id and gets the same one.
    inject(*s, json::Value{
                   {"path", vault_path(*b, "enrollments")}, {"method", "POST"}, {"mode", "apply-then-drop"}});
    EXPECT_NE(enroll(*b), "Waiting for approval on your trusted device");
    const std::string request_id = *b->state().enrollment_request_id;
    EXPECT_EQ(enroll(*b), "Waiting for approval on your trusted device");
    const auto enrollment_posts = log_of(vault_path(*b, "enrollments"), "POST");
    ASSERT_EQ(enrollment_posts.size(), 1u + 2u); // a's one, b's two
    EXPECT_EQ(enrollment_posts[1]["body"]["requestId"], request_id);
    EXPECT_EQ(enrollment_posts[2]["body"]["requestId"], request_id);

    const sp::Enrollment e = *b->state().enrollment;
    inject(*s, json::Value{{"path", vault_path(*a, "device-grants")},
                           {"method", "POST"},
                           {"mode", "apply-then-drop"}});
    EXPECT_NE(approve(*a, e, e.digest()), "(no error)");
    ASSERT_TRUE(a->state().pending_approval);
    const std::string approval = a->state().pending_approval->grant.grant_id;
    ASSERT_EQ(approve(*a, e, e.digest()), "(no error)");
    EXPECT_FALSE(a->state().pending_approval);
    EXPECT_EQ(posted_grant_ids(*a), (std::vector<std::string>{own, own, approval}));
    ASSERT_EQ(enroll(*b), "(no error)");
    EXPECT_EQ(b->state().grant->grant.grant_id, approval);
}

TEST_F(sync_enrollment, AnEnrollmentThatExpiredUnapprovedIsReplaced) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service, 0); // every enrollment is born expired
    auto a = signed_in();
    ASSERT_EQ(enroll(*a), "(no error)"); // the first device's own enrollment expiring changes nothing
    auto b = signed_in(a.get());
    ASSERT_EQ(enroll(*b), "Waiting for approval on your trusted device");
    const sp::Enrollment old = *b->state().enrollment;
    EXPECT_EQ(approve(*a, old, old.digest()), "Enrollment expired; renew it on the new device");

    // The grants list answered 403 while the enrollment is expired counts as an empty list.
    inject(*s, json::Value{{"path", vault_path(*b, "device-grants")},
                           {"method", "GET"},
                           {"mode", "reply"},
                           {"status", 403},
                           {"body", R"({"error":{"code":"FORBIDDEN"}})"}});
    ASSERT_EQ(enroll(*b), "Waiting for approval on your trusted device");
    const state::State renewed = b->state();
    ASSERT_TRUE(renewed.enrollment);
    EXPECT_NE(*renewed.enrollment_request_id, old.request_id);
    EXPECT_NE(renewed.enrollment->digest(), old.digest());
}

TEST_F(sync_enrollment, AnEnrollmentApprovedInTimeIsInstalledAfterItExpired) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service, 8); // room for the approval on a loaded machine; the test then waits for the expiry
    auto a = signed_in();
    ASSERT_EQ(enroll(*a), "(no error)");
    auto b = signed_in(a.get());
    ASSERT_EQ(enroll(*b), "Waiting for approval on your trusted device");
    const sp::Enrollment e = *b->state().enrollment;
    ASSERT_EQ(approve(*a, e, e.digest()), "(no error)");
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(e.expires_at)));
    ASSERT_EQ(enroll(*b), "(no error)");
    EXPECT_EQ(b->state().stage, "Ready to sync");
    EXPECT_EQ(*b->state().enrollment, e);
}

TEST_F(sync_enrollment, ServiceRepliesAreCheckedAgainstThisDevice) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    auto a = signed_in();
    ASSERT_EQ(enroll(*a), "(no error)");
    auto b = signed_in(a.get());
    const state::State st = b->state();

    // An enrollment echoed for another device: refused, and every retry keeps the request id.
    const std::string own_key = [&] {
        auto secret = sp::decode<32>(st.signing_secret.view());
        return sp::public_key(secret.span());
    }();
    auto echo = [&](std::string request_id, std::string device_id) {
        return sp::Enrollment{
            std::move(request_id),  st.account_id, st.vault_id, std::move(device_id), own_key,
            st.exchange_public_key, 4102444800};
    };
    const std::string route = vault_path(*b, "enrollments");
    inject(*s, json::Value{{"path", route},
                           {"method", "POST"},
                           {"mode", "reply"},
                           {"status", 503},
                           {"body", R"({"error":{"code":"UNAVAILABLE"}})"}});
    EXPECT_EQ(enroll(*b), "Sync service: UNAVAILABLE (503)");
    const auto kept = b->state().enrollment_request_id;
    ASSERT_TRUE(kept);
    inject(*s, json::Value{{"path", route},
                           {"method", "POST"},
                           {"mode", "reply"},
                           {"body", echo(*kept, std::string(32, 'd')).to_json()}});
    EXPECT_EQ(enroll(*b), "Enrollment identity mismatch");
    EXPECT_FALSE(b->state().enrollment);
    EXPECT_EQ(enroll(*b), "Waiting for approval on your trusted device");
    EXPECT_EQ(b->state().enrollment->request_id, *kept);
    const auto posts = log_of(route, "POST");
    ASSERT_EQ(posts.size(), 4u); // a's own, then b's three
    for (std::size_t i = 1; i < posts.size(); ++i)
        EXPECT_EQ(posts[i]["body"]["requestId"], *kept);

    // The pending list: 16 are returned, 17 refused; one of another vault spoils the whole list.
    auto listing = [&](std::size_t count, bool foreign) {
        json::Value items = json::Value::array();
        for (std::size_t i = 0; i < count; ++i) {
            sp::Enrollment item = echo(new_id(), new_id());
            if (foreign && i == count - 1)
                item.vault_id = new_id();
            items.push_back(json::parse(item.to_json()));
        }
        inject(*s, json::Value{{"path", vault_path(*a, "enrollments")},
                               {"method", "GET"},
                               {"mode", "reply"},
                               {"body", json::dump(json::Value{{"data", items}})}});
        auto c = client_of(*a);
        return sentence([&]() -> boost::asio::awaitable<void> { (void)co_await c.pending(a->save); });
    };
    EXPECT_EQ(listing(16, false), "(no error)");
    EXPECT_EQ(listing(17, false), "Too many enrollments");
    EXPECT_EQ(listing(3, true), "Enrollment scope mismatch");
}

TEST_F(sync_enrollment, OneApprovalAtATime) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    auto a = signed_in();
    ASSERT_EQ(enroll(*a), "(no error)");
    auto b = signed_in(a.get());
    auto c = signed_in(a.get());
    ASSERT_EQ(enroll(*b), "Waiting for approval on your trusted device");
    ASSERT_EQ(enroll(*c), "Waiting for approval on your trusted device");
    const sp::Enrollment eb = *b->state().enrollment;
    const sp::Enrollment ec = *c->state().enrollment;

    // The post of b's grant fails before the service applies it: the grant stays pending.
    inject(*s, json::Value{{"path", vault_path(*a, "device-grants")},
                           {"method", "POST"},
                           {"mode", "reply"},
                           {"status", 503},
                           {"body", R"({"error":{"code":"UNAVAILABLE"}})"}});
    EXPECT_EQ(approve(*a, eb, eb.digest()), "Sync service: UNAVAILABLE (503)");
    const auto pending_grant = a->state().pending_approval;
    ASSERT_TRUE(pending_grant);
    EXPECT_EQ(approve(*a, ec, ec.digest()), "Finish the pending device approval first");
    EXPECT_EQ(a->state().pending_approval, pending_grant);

    // Approving b again posts the same grant; then c may proceed.
    ASSERT_EQ(approve(*a, eb, eb.digest()), "(no error)");
    EXPECT_EQ(posted_grant_ids(*a).back(), pending_grant->grant.grant_id);
    ASSERT_EQ(approve(*a, ec, ec.digest()), "(no error)");
    EXPECT_EQ(enroll(*b), "(no error)");
    EXPECT_EQ(enroll(*c), "(no error)");
}

TEST_F(sync_enrollment, ReconcileSettlesAPendingApproval) {
    TOLVANE_REQUIRE_SYNC_SERVICE(service);
    use(service);
    auto a = signed_in();
    ASSERT_EQ(enroll(*a), "(no error)");
    auto b = signed_in(a.get());
    ASSERT_EQ(enroll(*b), "Waiting for approval on your trusted device");
    const sp::Enrollment e = *b->state().enrollment;
    const std::string grants_route = vault_path(*a, "device-grants");

    // A grant of a's for b, made here and never posted, saved as the pending approval of a state variant.
    auto with_pending = [&](auto&& adjust) {
        sp::Enrollment enrollment = e;
        state::State st = a->state();
        adjust(st, enrollment);
        client::Client c(runtime.blocking_executor(), std::move(st));
        c.state().pending_approval = c.make_grant(enrollment);
        c.checkpoint(a->save);
        return *a->state().pending_approval;
    };
    auto list = [&] {
        auto c = client_of(*a);
        return sentence([&]() -> boost::asio::awaitable<void> { (void)co_await c.pending(a->save); });
    };
    auto serve_grants = [&](const std::vector<sp::SignedGrant>& grants) {
        json::Value items = json::Value::array();
        for (const auto& g : grants)
            items.push_back(json::parse(g.to_json()));
        inject(*s, json::Value{{"path", grants_route},
                               {"method", "GET"},
                               {"mode", "reply"},
                               {"body", json::dump(json::Value{{"data", items}})}});
    };
    const auto nothing = [](state::State&, sp::Enrollment&) {
    };

    // Unexpired and made with the current keys: it stays.
    const sp::SignedGrant kept = with_pending(nothing);
    EXPECT_EQ(list(), "(no error)");
    EXPECT_EQ(a->state().pending_approval, kept);

    // On the service under the same id but with other content: refused, and kept.
    sp::SignedGrant other = with_pending(nothing);
    {
        client::Client c = client_of(*a);
        sp::SignedGrant remade = c.make_grant(e);
        remade.grant.grant_id = other.grant.grant_id;
        auto keys = sp::decode<64>(a->state().keys.view());
        std::span<const unsigned char, 32> root(keys.data() + 32, 32);
        remade.signature = sp::sign(root, remade.grant.transcript());
        serve_grants({*a->state().grant, remade});
    }
    EXPECT_EQ(list(), "Pending approval outcome changed");
    EXPECT_EQ(a->state().pending_approval, other);

    // More than 32 grants listed.
    serve_grants(std::vector<sp::SignedGrant>(33, *a->state().grant));
    EXPECT_EQ(list(), "Grant limit exceeded");

    // Lapsed, or made before the keys were rotated: dropped without a post.
    with_pending([](state::State&, sp::Enrollment& enrollment) { enrollment.expires_at = 1; });
    EXPECT_EQ(list(), "(no error)");
    EXPECT_FALSE(a->state().pending_approval);
    with_pending(nothing); // made for epoch 1 ...
    {
        state::State st = a->state();
        st.epoch = 2; // ... and the device has since moved to epoch 2
        client::Client c(runtime.blocking_executor(), std::move(st));
        c.checkpoint(a->save);
    }
    EXPECT_EQ(list(), "(no error)");
    EXPECT_FALSE(a->state().pending_approval);
    EXPECT_EQ(log_of(grants_route, "POST").size(), 1u); // a's own grant only
}
