// The automatic sync loop inside a real application on a real vault, with a clock the test steps and a
// scripted run in place of the service (the run against the service double is in the command runner's
// sync_automatic_test.py). Passes come every few milliseconds; the schedule only moves when the test moves
// the clock, so each case checks exactly when a run may and may not start.
#include "../app_fixture.hpp"
#include "tolvane/app/sync/automatic.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/sync_client/rotation.hpp"
#include "tolvane/sync_client/state.hpp"
#include "tolvane/sync_client/transport.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;
using sync_client::state::State;
using Duration = sync_client::Schedule::Duration;
using sync::Action;
using sync::OperationResult;

template <class T> T run(Application& application, Awaitable<T> awaitable) {
    return boost::asio::co_spawn(application.runtime().executor(), std::move(awaitable),
                                 boost::asio::use_future)
        .get();
}

// True once `done` holds; false after a generous bound (a loaded machine only delays the loop).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The schedule's clock: it moves only when the test sets it. Every pass that reaches the schedule reads
// it, so counting reads tells that passes have happened.
class LoopClock {
public:
    Duration read() {
        reads_.fetch_add(1);
        return Duration(now_.load());
    }
    void at(Duration elapsed) { now_.store(elapsed.count()); }
    // Waits for `passes` more passes to have looked at the schedule.
    void passes(int passes = 3) {
        const auto seen = reads_.load();
        EXPECT_TRUE(eventually([&] { return reads_.load() >= seen + static_cast<unsigned>(passes); }))
            << "the loop stopped looking";
    }

private:
    std::atomic<Duration::rep> now_{0};
    std::atomic<unsigned> reads_{0};
};

// What the scripted run does.
enum class Does { Succeed, Fail, FailAfterUserAction, Hang, Excluded };

struct Script {
    std::atomic<Does> does{Does::Succeed};
    std::atomic<std::uint16_t> status{0}; // an HTTP refusal when set, otherwise a network failure
    std::atomic<int> started{0};
    std::atomic<int> abandoned{0};
};

// Counts the runs abandoned where they stood.
struct AbandonWatch {
    std::shared_ptr<Script> script;
    bool finished = false;
    ~AbandonWatch() {
        if (!finished)
            script->abandoned.fetch_add(1);
    }
};

// Like the sync operation: waits for the vault mutex and checkpoints into the vault before it answers.
Awaitable<OperationResult> scripted_run(Bridge bridge, std::shared_ptr<Script> script) {
    script->started.fetch_add(1);
    AbandonWatch watch{script};
    const Does does = script->does.load();
    if (does == Does::Hang) {
        auto held = co_await bridge.guard();
        co_await async::sleep_for(20s); // long enough; a fault shows as a failure, not a hang
    }
    if (does == Does::FailAfterUserAction)
        bridge.sync_marker().fetch_add(1);
    if (does != Does::Succeed) {
        watch.finished = true;
        if (does == Does::Excluded)
            throw Error(sync_client::rotation::kExcludedSentence);
        if (const auto status = script->status.load())
            throw sync_client::transport::HttpFailure(status, "REQUEST_REJECTED");
        throw Error("Sync service unreachable");
    }
    auto saving = bridge.with_open_vault([](Unlocked& vault) {
        State state = State::decode(vault.data().sync_state.view());
        state.stage = "Synchronized";
        auto next = vault.data().clone();
        next.sync_state = state.encode();
        vault.save(std::move(next));
        return OperationResult{sync::view_of(&state), vault.snapshot()};
    });
    auto result = co_await std::move(saving);
    watch.finished = true;
    co_return result;
}

// Automatic sync switched on, signed in and granted: what the loop needs to run.
void make_eligible(State& state) {
    state.automatic = true;
    state.paused = false;
    state.login_challenge.reset();
    state.conflict.reset();
    sync_client::state::Tokens tokens;
    tokens.session_id = SecretString(std::string(32, '5'));
    tokens.access_token = SecretString("ACCESS");
    tokens.access_expires_at = 4'000'000'000;
    tokens.refresh_token = SecretString("REFRESH");
    tokens.refresh_expires_at = 4'000'000'000;
    state.tokens = tokens;
    sync_protocol::SignedGrant grant;
    grant.grant.grant_id = std::string(32, '3');
    grant.grant.enrollment = {std::string(32, '1'), std::string(32, '2'), state.vault_id,
                              state.device_id,      std::string(64, '5'), state.exchange_public_key,
                              4'000'000'000};
    grant.grant.epoch = 1;
    grant.grant.envelope = {std::string(64, 'e'), std::string(160, 'c')};
    grant.root_public_key = state.root_public_key;
    grant.signature = std::string(128, '9');
    state.grant = grant;
    state.stage = "Ready to sync";
}

class automatic : public ::testing::Test {
protected:
    test::TempDir dir;
    LoopClock clock;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<test::Harness> h;

    // `real_run`: the vault's own sync operation instead of the script.
    void start(bool real_run = false) {
        ApplicationOptions options;
        options.automatic.tick = 5ms;
        options.automatic.clock = [this] {
            return clock.read();
        };
        if (!real_run)
            options.automatic.run = [script = script](Bridge bridge) {
                return scripted_run(std::move(bridge), script);
            };
        h = std::make_unique<test::Harness>(dir.path(), std::move(options));
        h->ok("vault_create", R"({"password":"correct horse battery"})");
        // Nothing listens there: a real run fails before any reply.
        h->ok("sync_configure",
              R"({"configuration":{"server":"https://127.0.0.1:9","caPem":"","accountName":"alice"}})");
    }

    Bridge& bridge() { return h->application().bridge(); }

    void edit_state(const std::function<void(State&)>& edit) {
        run(h->application(), bridge().mutate([edit](vault::records::VaultData& document) {
            State state = State::decode(document.sync_state.view());
            edit(state);
            document.sync_state = state.encode();
        }));
    }

    // Becomes eligible at `at`; the first check that sees it arms the 2 s debounce.
    void eligible_at(Duration at) {
        clock.at(at);
        edit_state(make_eligible);
        clock.passes();
    }

    // Moves the clock to `at` and lets the loop look; then `runs` runs must have started (and ended).
    void expect_runs_at(Duration at, int runs) {
        clock.at(at);
        clock.passes();
        EXPECT_EQ(script->started.load(), runs) << "at " << std::chrono::duration<double>(at).count() << " s";
        EXPECT_TRUE(eventually([&] { return sync_updated() == runs; }))
            << "one sync-updated per run, none for a pass that did not run: " << sync_updated();
    }

    int sync_updated() {
        int count = 0;
        for (const auto& event : h->app().events())
            count += event == "sync-updated";
        return count;
    }

    std::string stage() { return json::parse(h->ok("sync_status"))["stage"].get<std::string>(); }

    // A vault change that is not a sync action (a library item saved), seen by the loop at the clock's
    // current time.
    void edit_vault() {
        h->ok("vault_save_snippet", R"({"snippet":{"id":"","label":"uptime","command":"uptime","tags":[]}})");
        clock.passes();
    }

    // After a refusal the loop waits for the user: a sync action, or a lock and unlock.
    void refused_until_the_user_acts(std::uint16_t status, bool by_lock) {
        start();
        script->does = Does::Fail;
        script->status = status;
        eligible_at(0s);
        expect_runs_at(2s, 1);
        EXPECT_EQ(stage(), sync::kAutomaticStopped);
        clock.at(100s);
        edit_vault();
        expect_runs_at(10'000s, 1); // however long one waits, whatever changes

        script->does = Does::Succeed;
        if (by_lock) {
            h->ok("vault_lock");
            h->ok("vault_unlock", test::unlock_args("correct horse battery", false));
        } else {
            h->ok("sync_action", R"({"action":{"kind":"automatic","enabled":true}})");
        }
        clock.passes();
        expect_runs_at(10'001'900ms, 1);
        expect_runs_at(10'002s, 2);
        EXPECT_EQ(stage(), "Synchronized");
    }
};

TEST_F(automatic, RunsTwoSecondsAfterItBecameEligibleThenThirtySecondsAfterEachSuccess) {
    start();
    expect_runs_at(10s, 0); // not configured for automatic sync: nothing runs, nothing is announced
    eligible_at(10s);
    expect_runs_at(11'900ms, 0);
    expect_runs_at(12s, 1);
    EXPECT_EQ(stage(), "Synchronized");
    // The run's own saves are already recorded: they do not bring the next run forward.
    expect_runs_at(41'900ms, 1);
    expect_runs_at(42s, 2);
    EXPECT_EQ(bridge().sync_marker().load(), 0u) << "automatic runs are no user sync actions";
}

TEST_F(automatic, AVaultEditBringsTheNextRunForwardButNeverShortensABackoff) {
    start();
    eligible_at(0s);
    expect_runs_at(2s, 1);
    clock.at(7s);
    edit_vault();
    expect_runs_at(8'900ms, 1); // the check at 7 s saw the edit: due at 9 s, not at 32 s
    expect_runs_at(9s, 2);

    // Failures back off 10 s, then 20 s; an edit meanwhile does not shorten the wait.
    script->does = Does::Fail;
    clock.at(12s);
    edit_vault();
    expect_runs_at(14s, 3); // the edit's debounce, still without failures
    EXPECT_EQ(stage(), sync::kAutomaticInterrupted);
    clock.at(15s);
    edit_vault();
    expect_runs_at(23'900ms, 3);
    expect_runs_at(24s, 4);
    expect_runs_at(43'900ms, 4);
    expect_runs_at(44s, 5);
    script->does = Does::Succeed;
    expect_runs_at(84s, 6); // 40 s after the third failure
    expect_runs_at(113'900ms, 6);
    expect_runs_at(114s, 7); // a success resets to 30 s
}

TEST_F(automatic, ARefusedSessionStopsRunsUntilAUserSyncAction) {
    refused_until_the_user_acts(401, false);
}

TEST_F(automatic, ARefusedDeviceStopsRunsUntilALockAndUnlock) {
    refused_until_the_user_acts(403, true);
}

// Another device removed this one: the stage says so instead of a retry, and no run follows however long
// one waits.
TEST_F(automatic, ADeviceRemovedFromSyncStopsRunsAndSaysSo) {
    start();
    script->does = Does::Excluded;
    eligible_at(0s);
    expect_runs_at(2s, 1);
    EXPECT_EQ(stage(), sync_client::rotation::kRemovedStage);
    clock.at(100s);
    edit_vault();
    expect_runs_at(10'000s, 1);
    EXPECT_EQ(stage(), sync_client::rotation::kRemovedStage);
}

TEST_F(automatic, LosingFocusDuringARunAbandonsItAndLeavesTheStage) {
    start();
    script->does = Does::Hang;
    eligible_at(0s);
    clock.at(2s);
    ASSERT_TRUE(eventually([&] { return script->started.load() == 1 && !bridge().try_guard(); }));
    h->application().window_focus_changed(false);
    ASSERT_TRUE(eventually([&] { return script->abandoned.load() == 1; })) << "the run went on unfocused";
    EXPECT_TRUE(eventually([&] { return sync_updated() == 1; }));
    EXPECT_EQ(stage(), "Ready to sync") << "no sentence while the window has no focus";

    // In the background nothing runs; the abandoned run counts as a failure (10 s), and the due time
    // keeps being pushed at least 2 s past the last unfocused pass.
    script->does = Does::Succeed;
    expect_runs_at(30s, 1);
    h->application().window_focus_changed(true);
    expect_runs_at(31'900ms, 1);
    expect_runs_at(32s, 2);
}

TEST_F(automatic, AFailedRunWritesItsStageOnlyWhenNobodyActedMeanwhile) {
    struct Case {
        Does does;
        const char* stage;
    };
    start();
    eligible_at(0s);
    Duration at = 2s;
    for (const Case c : {Case{Does::FailAfterUserAction, "Ready to sync"},
                         Case{Does::Fail, sync::kAutomaticInterrupted.data()}}) {
        script->does = c.does;
        const int before = script->started.load();
        expect_runs_at(at, before + 1);
        EXPECT_EQ(stage(), c.stage);
        at += 12s; // past the backoff, or the new marker's debounce
    }
}

TEST_F(automatic, ABusyVaultLeavesTheScheduleAloneWhileTheBackgroundPushesItBack) {
    start();
    eligible_at(0s);
    // Held by another operation at the due time: the pass skips without touching the schedule, so the
    // run starts at the first pass after the release.
    auto held = run(h->application(), bridge().guard());
    clock.at(5s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(script->started.load(), 0);
    held.release();
    EXPECT_TRUE(eventually([&] { return sync_updated() == 1; }));
    EXPECT_EQ(script->started.load(), 1);

    // In the background at the due time (35 s): pushed to 2 s past the last unfocused pass.
    h->application().window_focus_changed(false);
    expect_runs_at(40s, 1);
    h->application().window_focus_changed(true);
    expect_runs_at(41'900ms, 1);
    expect_runs_at(42s, 2);
}

TEST_F(automatic, TheRealOperationRunsOnlyAnEligibleStateAndRaisesNoMarker) {
    start(true);
    struct Case {
        const char* name;
        std::function<void(State&)> edit;
        bool focused;
    };
    const Case waiting[] = {
        {"paused", [](State& s) { s.paused = true; }, true},
        {"switched off", [](State& s) { s.automatic = false; }, true},
        {"signing in", [](State& s) { s.login_challenge = SecretString("challenge"); }, true},
        {"saved conflict",
         [](State& s) {
             sync_client::state::Branches branches;
             for (auto* side : {&branches.merged, &branches.local, &branches.remote})
                 *side = sync_client::state::Document(json::Value{{"schema", 1}});
             branches.conflicts.push_back({"hosts", std::string(32, 'a'), {"label"}, false});
             s.conflict = branches;
         },
         true},
        {"unfocused", [](State&) {}, false},
    };
    Action sync_action;
    sync_action.kind = Action::Kind::Sync;
    for (const auto& c : waiting) {
        SCOPED_TRACE(c.name);
        edit_state([&](State& s) {
            make_eligible(s);
            c.edit(s);
        });
        h->application().window_focus_changed(c.focused);
        try {
            run(h->application(), sync::operation(bridge(), sync_action, true));
            ADD_FAILURE() << "ran";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Automatic sync is waiting");
        }
        h->application().window_focus_changed(true);
    }

    // Eligible: the loop's run reaches the service (which is not there) and says so in the stage.
    edit_state(make_eligible);
    clock.passes();
    clock.at(2s);
    EXPECT_TRUE(eventually([&] { return sync_updated() == 1; }));
    EXPECT_EQ(stage(), sync::kAutomaticInterrupted);
    EXPECT_EQ(bridge().sync_marker().load(), 0u);
}

} // namespace
} // namespace tolvane::app
