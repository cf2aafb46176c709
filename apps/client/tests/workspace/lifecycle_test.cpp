/*
 * Exercises locking, the idle deadline and the stored preferences, mostly on an application that
 * has no vault, so no key derivation is needed. A recorded clock is moved by hand, and the effects
 * are read from the lock epoch, the emitted events and the recorded connection calls. An explicit
 * lock runs in full even with nothing open, whereas an idle check then changes nothing.
 * Preferences are read at start-up, so tests that need special ones write the file before building
 * the harness.
 */
#include "../app_fixture.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;
using namespace std::chrono_literals;

namespace {

// An application on an empty directory, hence locked and without a vault file. The harness is
// initialised from the two members above it, so they must stay declared first.
struct LockedApp {
    test::TempDir dir;
    test::Recorded recorded;
    test::Harness h{dir.path(), recorded.options()};

    std::uint64_t epoch() { return h.application().bridge().lock_epoch(); }
};

} // namespace

// The count goes 0, 2, 4, though no vault is ever open. Each lock emits one event and, with
// disconnectOnLock at its default of false, cancels pending connections and closes none.
TEST(Lifecycle, EveryLockRunsTheWholeSequenceAndMovesTheEpochByTwo) {
    LockedApp a;
    EXPECT_EQ(a.epoch(), 0u);
    EXPECT_EQ(a.h.ok("vault_lock"), "null");
    EXPECT_EQ(a.epoch(), 2u);
    EXPECT_EQ(a.h.ok("vault_lock"), "null");
    EXPECT_EQ(a.epoch(), 4u);
    EXPECT_EQ(a.h.app().events(), (std::vector<std::string>{"vault-locked", "vault-locked"}));
    EXPECT_EQ(a.recorded.connections->calls(),
              (std::vector<std::string>{"cancel_pending", "cancel_pending"}));
}

// A page that cannot take the event: the lock still completes, connection step included.
TEST(Lifecycle, UndeliverableLockEventDoesNotStopTheSequence) {
    // Throws from emit to stand for a page that is gone. The application is set up directly below
    // so that this object can take the place of the recorded one.
    struct DeafApp final : test::RecordingApp {
        void emit(std::string_view) override { throw Error("page gone"); }
    };
    test::TempDir dir;
    test::Recorded recorded;
    auto options = recorded.options();
    options.app = std::make_shared<DeafApp>();
    options.data_directory = dir.path();
    auto application = Application::setup(std::move(options));
    auto outcome = application->call("vault_lock", json::Value::object());
    EXPECT_TRUE(outcome.ok()) << outcome.text();
    EXPECT_EQ(outcome.text(), "null");
    EXPECT_EQ(application->bridge().lock_epoch(), 2u);
    EXPECT_EQ(recorded.connections->calls(), std::vector<std::string>{"cancel_pending"});
}

// The token and its child are taken before the lock, as running work would hold them; cancelling
// the parent has to reach both.
TEST(Lifecycle, LockCancelsTheSyncTokenAndItsChildren) {
    LockedApp a;
    auto token = a.h.application().bridge().sync_token();
    auto child = token.child();
    a.h.ok("vault_lock");
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(child.is_cancelled());
}

// After 15 minutes activity() reports the timeout, but the command still replies null and the
// epoch stays at 0, because there is no open vault to lock.
TEST(Lifecycle, IdleCheckWithoutOpenVaultChangesNothing) {
    LockedApp a;
    a.recorded.clock->advance(15min);
    auto& lifecycle = a.h.application().lifecycle();
    EXPECT_FALSE(lifecycle.activity()); // exactly at the deadline counts as timed out
    EXPECT_EQ(a.h.ok("workspace_activity"), "null");
    EXPECT_EQ(a.epoch(), 0u);
    EXPECT_TRUE(a.h.app().events().empty());
    EXPECT_TRUE(a.recorded.connections->calls().empty());
}

// The second call comes 29:58 after the start but only 14:59 after the first, so it passes only if
// the first moved the deadline. A call that finds the time has run out does not restart it.
TEST(Lifecycle, ActivityBeforeTheDeadlineRefreshesIt) {
    LockedApp a;
    auto& lifecycle = a.h.application().lifecycle();
    a.recorded.clock->advance(15min - 1s);
    EXPECT_TRUE(lifecycle.activity());
    a.recorded.clock->advance(15min - 1s);
    EXPECT_TRUE(lifecycle.activity());
    a.recorded.clock->advance(15min);
    EXPECT_FALSE(lifecycle.activity());
    EXPECT_FALSE(lifecycle.activity()); // stays timed out
}

// Unlike the idle check, a save past the deadline runs the full lock sequence before refusing. The
// new settings reach neither the disk nor the running application, which keeps its defaults of 15
// and false.
TEST(Lifecycle, SaveAfterTheDeadlineLocksEvenWhenNothingIsOpen) {
    LockedApp a;
    a.recorded.clock->advance(15min);
    EXPECT_EQ(a.h.err("workspace_save_preferences",
                      R"({"preferences":{"autoLockMinutes":5,"disconnectOnLock":true}})"),
              "Workspace locked due to inactivity; unlock before changing settings");
    EXPECT_EQ(a.epoch(), 2u);
    EXPECT_EQ(a.h.app().events(), std::vector<std::string>{"vault-locked"});
    EXPECT_TRUE(test::entries(a.dir.path()).empty());
    EXPECT_EQ(a.h.ok("workspace_preferences"), R"({"autoLockMinutes":15,"disconnectOnLock":false})");
}

// An interval of 10 is not supported, so the error about the lock shows which check comes first.
TEST(Lifecycle, SaveWhileLockedIsRefusedBeforeTheIntervalIsChecked) {
    LockedApp a;
    EXPECT_EQ(a.h.err("workspace_save_preferences",
                      R"({"preferences":{"autoLockMinutes":10,"disconnectOnLock":false}})"),
              "Vault is locked");
    EXPECT_TRUE(test::entries(a.dir.path()).empty());
}

// A null interval means no deadline, even after 1000 hours. With disconnectOnLock true in the
// file, an explicit lock closes the sessions where the default would only cancel pending ones.
TEST(Lifecycle, NeverLockingIntervalNeverTimesOut) {
    test::TempDir dir;
    test::write_file(dir.path() / "preferences.json", R"({"autoLockMinutes":null,"disconnectOnLock":true})");
    test::Recorded recorded;
    test::Harness h(dir.path(), recorded.options());
    recorded.clock->advance(1000h);
    EXPECT_TRUE(h.application().lifecycle().activity());
    EXPECT_EQ(h.ok("workspace_preferences"), R"({"autoLockMinutes":null,"disconnectOnLock":true})");
    h.ok("vault_lock");
    EXPECT_EQ(recorded.connections->calls(), std::vector<std::string>{"close_all"});
}

// The interval that a save would refuse is also refused when read from disk: the harness
// constructor throws, and defaults are not put in its place.
TEST(Lifecycle, BadPreferencesFileStopsStartUp) {
    test::TempDir dir;
    test::write_file(dir.path() / "preferences.json", R"({"autoLockMinutes":10,"disconnectOnLock":false})");
    try {
        test::Harness h(dir.path());
        FAIL() << "started";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Choose a supported auto-lock interval");
    }
}

TEST(Lifecycle, RelativeDataDirectoryStopsStartUp) {
    try {
        test::Harness h("relative/dir");
        FAIL() << "started";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Vault directory must be absolute");
    }
}

TEST(Lifecycle, FocusGainRunsAnIdleCheckAndFocusIsKept) {
    LockedApp a;
    auto& application = a.h.application();
    application.window_focus_changed(false);
    EXPECT_FALSE(application.bridge().window_focused().load());
    a.recorded.clock->advance(20min);
    application.window_focus_changed(true);
    EXPECT_TRUE(application.bridge().window_focused().load());
    // No vault is open: the check finds nothing to lock (it ran once the call below has queued behind it).
    EXPECT_EQ(a.h.ok("vault_lock"), "null");
    // The deadline of 15 minutes passed during the 20 minutes without focus. The 2 comes from the
    // explicit lock alone; had the focus check locked as well, the epoch would be 4.
    EXPECT_EQ(a.epoch(), 2u);
}
