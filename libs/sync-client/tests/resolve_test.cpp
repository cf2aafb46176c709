// Settling saved conflicts one choice at a time: what each choice saves, what the last one writes into the
// vault, and the edits made on this device while the conflicts waited. Nothing here reaches a service.
#include "documents.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/sync_client/client.hpp"
#include "tolvane/sync_client/merge.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::sync_client::test {
namespace {

using merge::Conflict;
using state::State;

// One save as the vault would receive it: the state, and the shared document when one was given.
struct Saved {
    std::string state;
    std::optional<std::string> document;
};

class sync_resolve : public ::testing::Test {
protected:
    boost::asio::thread_pool pool{1};
    std::vector<Saved> saves;
    bool fail_saves = false;
    const client::Save save = [this](const State& s, const state::Document* document) {
        if (fail_saves)
            throw Error("Vault file could not be written");
        saves.push_back(
            {std::string(s.encode().view()),
             document ? std::optional<std::string>(json::dump(document->value())) : std::nullopt});
    };

    // A client whose state holds the merge of `local` and `remote` from `base`, saved as a sync cycle saves
    // it when it stops on conflicts.
    client::Client conflicted(const records::VaultData& base, const records::VaultData& local,
                              const records::VaultData& remote) {
        State s = state::configure({"https://127.0.0.1:9", "", "alice", std::nullopt, std::nullopt});
        s.base = state::Document(shared(base));
        s.remote = state::Document(shared(remote));
        state::Document projected(shared(local));
        merge::Merged merged = merge::merge(s.base.value(), projected.value(), s.remote.value());
        EXPECT_FALSE(merged.conflicts.empty());
        s.conflict = state::Branches{state::Document(std::move(merged.document)), std::move(projected),
                                     s.remote, std::move(merged.conflicts)};
        s.stage = "Conflict needs review";
        return client::Client(pool.get_executor(), std::move(s));
    }

    static std::string sentence(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.sentence();
        }
        return "(no error)";
    }

    static std::string label_in(const std::string& document, unsigned host) {
        Value parsed = json::parse(document);
        return record(parsed, "hosts", id(host))["label"].get<std::string>();
    }
};

// Two hosts in the base; both devices changed web's label, the remote side also db's.
struct TwoHosts {
    records::VaultData base, local, remote;
    TwoHosts() {
        base.hosts = {host(1, "web"), host(2, "db")};
        local = base.clone();
        local.hosts[0].label = Text("web here");
        remote = base.clone();
        remote.hosts[0].label = Text("web there");
    }
};

TEST_F(sync_resolve, TheLastChoiceKeepsEditsMadeHereMeanwhile) {
    const TwoHosts v;
    for (bool take_remote : {true, false}) {
        SCOPED_TRACE(take_remote ? "remote" : "local");
        saves.clear();
        auto c = conflicted(v.base, v.local, v.remote);
        // Edited on this device after the conflict was saved; the remote side left db as it was.
        records::VaultData current = v.local.clone();
        current.hosts[1].label = Text("db edited here");

        c.resolve(0, take_remote, current, save);
        ASSERT_EQ(saves.size(), 1u);
        ASSERT_TRUE(saves[0].document) << "the resolved document goes into the vault";
        EXPECT_EQ(label_in(*saves[0].document, 1), take_remote ? "web there" : "web here");
        EXPECT_EQ(label_in(*saves[0].document, 2), "db edited here");
        const State after = State::decode(saves[0].state);
        EXPECT_EQ(after.stage, "Resolved; sync to publish");
        EXPECT_FALSE(after.conflict);
        EXPECT_EQ(json::dump(after.base.value()), json::dump(after.remote.value()))
            << "the next cycle merges against the remote document and publishes the difference";
    }
}

TEST_F(sync_resolve, TheSameFieldEditedMeanwhileNeedsAnotherReview) {
    const TwoHosts v;
    auto c = conflicted(v.base, v.local, v.remote);
    records::VaultData current = v.local.clone();
    current.hosts[0].label = Text("web edited again");

    c.resolve(0, true, current, save);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_FALSE(saves[0].document) << "nothing reaches the vault while conflicts remain";
    const State after = State::decode(saves[0].state);
    EXPECT_EQ(after.stage, "Newer library edits need review");
    ASSERT_TRUE(after.conflict);
    EXPECT_EQ(after.conflict->conflicts, (std::vector<Conflict>{{"hosts", id(1), {"label"}, false}}));
    EXPECT_EQ(label_in(json::dump(after.conflict->local.value()), 1), "web edited again");
    EXPECT_EQ(label_in(json::dump(after.conflict->remote.value()), 1), "web there");
    EXPECT_EQ(label_in(json::dump(after.conflict->merged.value()), 1), "web edited again");
}

TEST_F(sync_resolve, EarlierChoicesWaitForTheRest) {
    TwoHosts v;
    v.local.hosts[1].label = Text("db here");
    v.remote.hosts[1].label = Text("db there");
    auto c = conflicted(v.base, v.local, v.remote);
    ASSERT_EQ(c.state().conflict->conflicts.size(), 2u);

    c.resolve(1, true, v.local, save);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_FALSE(saves[0].document);
    State after = State::decode(saves[0].state);
    EXPECT_EQ(after.stage, "Conflict needs review");
    EXPECT_EQ(after.conflict->conflicts, (std::vector<Conflict>{{"hosts", id(1), {"label"}, false}}));
    EXPECT_EQ(label_in(json::dump(after.conflict->merged.value()), 2), "db there");

    c.resolve(0, false, v.local, save);
    ASSERT_EQ(saves.size(), 2u);
    ASSERT_TRUE(saves[1].document);
    EXPECT_EQ(label_in(*saves[1].document, 1), "web here");
    EXPECT_EQ(label_in(*saves[1].document, 2), "db there");
    EXPECT_EQ(State::decode(saves[1].state).stage, "Resolved; sync to publish");
}

// Taking the remote deletion of a group that a host here now uses breaks the document: the user is asked
// to choose a whole side instead, starting again from this device's projection.
TEST_F(sync_resolve, AChoiceThatBreaksRelationshipsAsksForAWholeSide) {
    records::VaultData base;
    base.groups = {group(30, "prod")};
    base.hosts = {host(1, "web")};
    records::VaultData local = base.clone();
    local.groups[0].label = Text("prod here");
    local.hosts[0].group_id = Text(id(30));
    records::VaultData remote = base.clone();
    remote.groups.clear();
    auto c = conflicted(base, local, remote);
    ASSERT_EQ(c.state().conflict->conflicts, (std::vector<Conflict>{{"groups", id(30), {}, true}}));

    c.resolve(0, true, local, save);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_FALSE(saves[0].document);
    const State after = State::decode(saves[0].state);
    EXPECT_EQ(after.stage, "Related records need a workspace choice");
    EXPECT_EQ(after.conflict->conflicts,
              (std::vector<Conflict>{{"workspace", "relationships", {"Cross-record relationships"}, false}}));
    EXPECT_EQ(json::dump(after.conflict->merged.value()), json::dump(after.conflict->local.value()));

    // The whole remote side, then: the group is gone and so is the host's link to it.
    c.resolve(0, true, local, save);
    ASSERT_EQ(saves.size(), 2u);
    ASSERT_TRUE(saves[1].document);
    Value resolved = json::parse(*saves[1].document);
    EXPECT_TRUE(resolved["groups"].empty());
    EXPECT_EQ(State::decode(saves[1].state).stage, "Resolved; sync to publish");
}

TEST_F(sync_resolve, RefusalsChangeNothing) {
    const TwoHosts v;
    auto c = conflicted(v.base, v.local, v.remote);
    const std::string before(c.state().encode().view());
    EXPECT_EQ(sentence([&] { c.resolve(1, true, v.local, save); }), "Conflict changed; reload");
    // A saved conflict naming a record neither side has: the choice fails and the conflict stays.
    c.state().conflict->conflicts.push_back({"hosts", id(9), {"label"}, false});
    EXPECT_EQ(sentence([&] { c.resolve(1, true, v.local, save); }), "Conflicted record missing");
    c.state().conflict->conflicts.pop_back();
    EXPECT_EQ(std::string(c.state().encode().view()), before);
    EXPECT_TRUE(saves.empty());

    // A failed save poisons the client: later choices of the same operation are refused.
    fail_saves = true;
    EXPECT_EQ(sentence([&] { c.resolve(0, true, v.local, save); }), "Vault file could not be written");
    fail_saves = false;
    EXPECT_EQ(sentence([&] { c.resolve(0, true, v.local, save); }),
              "Reload encrypted sync state after the failed local save");
    EXPECT_TRUE(saves.empty());

    State settled = state::configure({"https://127.0.0.1:9", "", "alice", std::nullopt, std::nullopt});
    client::Client none(pool.get_executor(), std::move(settled));
    EXPECT_EQ(sentence([&] { none.resolve(0, true, v.local, save); }), "No saved conflicts");
}

} // namespace
} // namespace tolvane::sync_client::test
