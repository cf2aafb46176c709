// What the vault lifecycle commands have already done when they refuse (sessions closed, sync token
// replaced or not), the idle lock, the lifecycle gate and the lock epoch around waiting edits. One vault,
// walked through its states in order, to keep the Argon2id derivations few.

#include "../app_fixture.hpp"
#include "tolvane/common/json.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace tolvane;
using namespace tolvane::app;
using tolvane::app::test::unlock_args;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassphrase = "correct horse battery";

std::string restore_args(const std::string& backup, std::string_view secret) {
    std::string out;
    json::Writer(out)
        .begin_object()
        .key("backup")
        .string(backup)
        .key("secret")
        .string(secret)
        .key("recovery")
        .boolean(false)
        .end_object();
    return out;
}

void drain(Application& application) {
    std::promise<void> done;
    boost::asio::post(application.runtime().executor(), [&] { done.set_value(); });
    done.get_future().get();
}

template <class Predicate> void wait_for(Predicate done) {
    for (int i = 0; i < 20000 && !done(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
}

// A one-thread application, so a test can tell when a task has reached its first wait.
struct Rig {
    test::TempDir dir;
    test::Recorded recorded;
    test::Harness h{dir.path(), [this] {
                        auto o = recorded.options();
                        o.threads = 1;
                        return o;
                    }()};

    Bridge& bridge() { return h.application().bridge(); }
    std::uint64_t epoch() { return bridge().lock_epoch(); }
    std::vector<std::string> calls() { return recorded.connections->take(); }
    bool open() { return h.ok("startup_status").find(R"("locked":false)") != std::string::npos; }
};

// A call whose outcome arrives later.
struct Later {
    std::promise<Outcome> promise;
    std::future<Outcome> future = promise.get_future();

    void start(Application& application, std::string_view name, const std::string& args) {
        application.dispatch(name, json::parse(args), [this](Outcome o) { promise.set_value(std::move(o)); });
    }
    Outcome get() { return future.get(); }
};

} // namespace

TEST(VaultLifecycle, FailureStatesWhileOpenAndWhileLocked) {
    Rig r;
    // Locked, no vault file: a backup of more than 8 MiB is refused after the sessions were closed.
    std::string huge(8 * 1024 * 1024 + 1, 'x');
    auto token = r.bridge().sync_token();
    EXPECT_EQ(r.h.err("vault_restore", restore_args(huge, kPassphrase)), "Backup exceeds size limit");
    EXPECT_EQ(r.calls(), std::vector<std::string>{"close_all"});
    EXPECT_TRUE(r.bridge().sync_token() == token);

    // Exactly 8 MiB passes the size check and fails to open, with the token replaced.
    huge.pop_back();
    EXPECT_NE(r.h.err("vault_restore", restore_args(huge, kPassphrase)), "Backup exceeds size limit");
    EXPECT_EQ(r.calls(), std::vector<std::string>{"close_all"});
    EXPECT_FALSE(r.bridge().sync_token() == token);
    EXPECT_FALSE(std::filesystem::exists(r.dir.path() / "user-vault.json"));

    EXPECT_EQ(r.h.err("vault_archive_locked", R"({"confirmed":false})"),
              "Lock the vault and confirm before starting fresh");
    EXPECT_TRUE(r.calls().empty());

    // Open.
    r.h.ok("vault_create", std::string(R"({"password":")") + kPassphrase + "\"}");
    EXPECT_EQ(r.calls(), (std::vector<std::string>{"close_all", "resume 0"}));
    token = r.bridge().sync_token();
    auto child = token.child();

    EXPECT_EQ(r.h.err("vault_create", R"({"password":"another long passphrase"})"),
              "Lock the current vault first");
    EXPECT_EQ(r.calls(), std::vector<std::string>{"close_all"});
    EXPECT_EQ(r.h.err("vault_unlock", unlock_args(kPassphrase, false)), "Vault is already unlocked");
    EXPECT_TRUE(r.calls().empty());
    auto backup = json::parse(r.h.ok("vault_backup")).get<std::string>();
    EXPECT_EQ(r.h.err("vault_restore", restore_args(backup, kPassphrase)),
              "Restore requires a fresh vault location");
    EXPECT_EQ(r.calls(), std::vector<std::string>{"close_all"});
    EXPECT_EQ(r.h.err("vault_archive_locked", R"({"confirmed":true})"),
              "Lock the vault and confirm before starting fresh");
    EXPECT_TRUE(r.calls().empty());
    EXPECT_TRUE(r.open());

    // None of the refusals replaced the token: the next lock still ends work begun under it.
    EXPECT_TRUE(r.bridge().sync_token() == token);
    r.h.ok("vault_lock");
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_EQ(r.calls(), std::vector<std::string>{"cancel_pending"});

    // Locked, vault file present: each refusal has replaced the token.
    token = r.bridge().sync_token();
    EXPECT_EQ(r.h.err("vault_create", std::string(R"({"password":")") + kPassphrase + "\"}"),
              "Vault already exists");
    EXPECT_EQ(r.calls(), std::vector<std::string>{"close_all"});
    EXPECT_FALSE(r.bridge().sync_token() == token);
    token = r.bridge().sync_token();
    EXPECT_EQ(r.h.err("vault_restore", restore_args(backup, kPassphrase)),
              "Restore requires a fresh vault location");
    EXPECT_EQ(r.calls(), std::vector<std::string>{"close_all"});
    EXPECT_FALSE(r.bridge().sync_token() == token);
    token = r.bridge().sync_token();
    EXPECT_EQ(r.h.err("vault_unlock", unlock_args("wrong passphrase!!", false)),
              "Incorrect secret or damaged vault");
    EXPECT_TRUE(r.calls().empty());
    EXPECT_FALSE(r.bridge().sync_token() == token);
    EXPECT_FALSE(r.open());

    // Archive, then the path is free for a restore of the backup taken before.
    auto archived = json::parse(r.h.ok("vault_archive_locked", R"({"confirmed":true})")).get<std::string>();
    EXPECT_EQ(r.calls(), std::vector<std::string>{"close_all"});
    EXPECT_EQ(test::read_file(archived), backup);
    EXPECT_EQ(std::filesystem::path(archived).parent_path(), r.dir.path());
    EXPECT_EQ(r.h.ok("startup_status"),
              R"({"vaultExists":false,"locked":true,"fixtureMode":false,"fixtureKind":null})");
    EXPECT_NE(r.h.err("vault_archive_locked", R"({"confirmed":true})"), ""); // nothing left to archive
    EXPECT_EQ(r.calls(), std::vector<std::string>{"close_all"});
    r.h.ok("vault_restore", restore_args(backup, kPassphrase));
    EXPECT_EQ(r.calls(), (std::vector<std::string>{"close_all", "resume " + std::to_string(r.epoch())}));
    EXPECT_TRUE(r.open());

    // Idle lock exactly at the deadline; the lock sequence does not reset it, an unlock does.
    r.recorded.clock->advance(15min - 1s);
    EXPECT_EQ(r.h.ok("workspace_activity"), "null");
    r.recorded.clock->advance(15min);
    auto epoch = r.epoch();
    EXPECT_EQ(r.h.ok("workspace_activity"), "null");
    EXPECT_FALSE(r.open());
    EXPECT_EQ(r.epoch(), epoch + 2);
    EXPECT_EQ(r.h.app().events().back(), "vault-locked");
    EXPECT_FALSE(r.h.application().lifecycle().activity());
    r.h.ok("vault_unlock", unlock_args(kPassphrase, false));
    EXPECT_TRUE(r.h.application().lifecycle().activity());

    // Preferences with an open vault: exact bytes, owner-only, in force at once; bad interval changes
    // nothing.
    auto prefs_path = r.dir.path() / "preferences.json";
    EXPECT_EQ(r.h.err("workspace_save_preferences",
                      R"({"preferences":{"autoLockMinutes":10,"disconnectOnLock":true}})"),
              "Choose a supported auto-lock interval");
    EXPECT_FALSE(std::filesystem::exists(prefs_path));
    EXPECT_EQ(r.h.ok("workspace_save_preferences",
                     R"({"preferences":{"autoLockMinutes":5,"disconnectOnLock":true}})"),
              "null");
    EXPECT_EQ(test::read_file(prefs_path), R"({"autoLockMinutes":5,"disconnectOnLock":true})");
    struct stat st {};
    ASSERT_EQ(::stat(prefs_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(r.h.ok("workspace_preferences"), R"({"autoLockMinutes":5,"disconnectOnLock":true})");
    r.recorded.clock->advance(5min - 1s);
    EXPECT_TRUE(r.h.application().lifecycle().activity());
    r.calls();
    r.h.ok("vault_lock");
    EXPECT_EQ(r.calls(), std::vector<std::string>{"close_all"}); // disconnectOnLock now applies
}

// An edit queued behind a lock finds the vault gone; the epoch moved by exactly 2.
TEST(VaultLifecycle, EditWaitingBehindALockFailsWithVaultIsLocked) {
    Rig r;
    r.h.ok("vault_create", std::string(R"({"password":")") + kPassphrase + "\"}");
    auto& app = r.h.application();
    auto epoch = r.epoch();

    std::promise<Bridge::Guard> held;
    boost::asio::co_spawn(
        app.runtime().executor(), [&]() -> Awaitable<void> { held.set_value(co_await r.bridge().guard()); },
        boost::asio::detached);
    auto guard = held.get_future().get();

    Later lock, edit;
    lock.start(app, "vault_lock", "{}");
    wait_for([&] { return r.epoch() == epoch + 1; });
    drain(app); // the lock task is now queued on the vault mutex
    edit.start(app, "vault_save_snippet", R"({"snippet":{"id":"","label":"l","command":"ls","tags":[]}})");
    drain(app); // and the edit behind it
    guard.release();

    EXPECT_EQ(lock.get().text(), "null");
    EXPECT_EQ(edit.get().text(), "Vault is locked");
    EXPECT_EQ(r.epoch(), epoch + 2);
}

// A lock that arrives while an unlock derives its key waits for the unlock, then locks.
TEST(VaultLifecycle, LockArrivingDuringAnUnlockWaitsForTheGate) {
    Rig r;
    r.h.ok("vault_create", std::string(R"({"password":")") + kPassphrase + "\"}");
    r.h.ok("vault_lock");
    auto& app = r.h.application();
    auto epoch = r.epoch();

    std::atomic<int> order{0};
    int unlock_done = 0, lock_done = 0;
    std::promise<Outcome> unlocked, locked;
    app.dispatch("vault_unlock", json::parse(unlock_args(kPassphrase, false)), [&](Outcome o) {
        unlock_done = ++order;
        unlocked.set_value(std::move(o));
    });
    wait_for([&] { return app.lifecycle().gate().is_locked(); });
    app.dispatch("vault_lock", json::parse("{}"), [&](Outcome o) {
        lock_done = ++order;
        locked.set_value(std::move(o));
    });
    auto unlock_outcome = unlocked.get_future().get();
    auto lock_outcome = locked.get_future().get();
    EXPECT_TRUE(unlock_outcome.ok()) << unlock_outcome.text();
    EXPECT_EQ(lock_outcome.text(), "null");
    EXPECT_LT(unlock_done, lock_done);
    EXPECT_FALSE(r.open());
    EXPECT_EQ(r.epoch(), epoch + 2);
}

// The watcher itself: once the idle clock has passed the deadline, a tick locks the open vault.
TEST(VaultLifecycle, IdleWatcherLocksAnOpenVaultAfterTheDeadline) {
    Rig r;
    r.h.ok("vault_create", std::string(R"({"password":")") + kPassphrase + "\"}");
    auto epoch = r.epoch();
    r.recorded.clock->advance(15min);
    wait_for([&] { return r.epoch() == epoch + 2; });
    EXPECT_FALSE(r.open());
    EXPECT_EQ(r.h.app().events(), std::vector<std::string>{"vault-locked"});
}
