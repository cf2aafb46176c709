/*
 * Runs the update commands of a real Application against a scripted updater, so each test decides
 * what the check finds and which step fails. One Script is shared by reference between the fake
 * updater, the facility and the connections, which puts their calls into one ordered list. The
 * tests follow the path check, download, install: an install needs downloaded bytes, closes the
 * sessions and locks the vault before it hands over the package, and restarts only on success.
 * Each test must call start() before it issues a command.
 */
#include "../app_fixture.hpp"
#include "tolvane/app/workspace/updates.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;

namespace {

// The platform's updater as a script: what the check finds and whether each step fails.
struct Script {
    std::optional<AvailableUpdate> found;
    // For each of the three failure texts, empty means the step succeeds; otherwise the text
    // becomes the message of the Error it throws.
    std::string check_failure;
    std::string download_failure;
    std::string install_failure;
    std::vector<std::uint8_t> package{1, 2, 3};
    std::vector<std::string> calls;
    // Filled only by installs that succeed, whereas calls also records the steps that failed.
    std::vector<std::vector<std::uint8_t>> installed;
    int restarts = 0;
    std::function<void()> while_closing; // runs inside close_all, while the install proceeds
};

// Each step notes its call before it may fail. The failure is thrown inside the coroutine, so it
// reaches the code that awaits the step.
class FakeUpdater final : public Updater {
public:
    explicit FakeUpdater(Script& script)
        : script_(script) {}
    boost::asio::awaitable<std::optional<AvailableUpdate>> check() override {
        script_.calls.push_back("check");
        if (!script_.check_failure.empty())
            throw Error(script_.check_failure);
        co_return script_.found;
    }
    boost::asio::awaitable<std::vector<std::uint8_t>> download(const AvailableUpdate& update) override {
        script_.calls.push_back("download " + update.version);
        if (!script_.download_failure.empty())
            throw Error(script_.download_failure);
        co_return script_.package;
    }
    boost::asio::awaitable<void> install(const AvailableUpdate&,
                                         std::span<const std::uint8_t> package) override {
        script_.calls.push_back("install");
        if (!script_.install_failure.empty())
            throw Error(script_.install_failure);
        // The span only views the caller's bytes, so they are copied to be compared after the call
        // has ended.
        script_.installed.emplace_back(package.begin(), package.end());
        co_return;
    }

private:
    // A reference, so that a test can change the outcome of later steps after start() has run.
    Script& script_;
};

class FakeFacility final : public UpdaterFacility {
public:
    explicit FakeFacility(Script& script)
        : script_(script) {}
    std::unique_ptr<Updater> create(const json::Value&, const UpdaterSettings& settings) override {
        // These expectations run whenever an updater is created, so every test that reaches a
        // check also covers the transport settings.
        EXPECT_TRUE(settings.https_only);
        EXPECT_EQ(settings.request_timeout, std::chrono::seconds(30));
        return std::make_unique<FakeUpdater>(script_);
    }
    void restart() override { ++script_.restarts; }

private:
    Script& script_;
};

class UpdatingApp final : public test::RecordingApp {
public:
    UpdatingApp(Script& script, bool configured)
        : facility_(script) {
        config_ = build_generated_configuration();
        if (configured)
            config_.plugin_sections.emplace(
                "updater",
                json::parse(
                    R"({"pubkey":"k","requireSignedVersion":true,"endpoints":["https://u.example/feed"]})"));
    }
    const GeneratedConfiguration& configuration() const override { return config_; }
    // The facility is offered even when the updater section is left out, so the refusal in that
    // case comes from the configuration.
    UpdaterFacility* updater() override { return &facility_; }

private:
    FakeFacility facility_;
    GeneratedConfiguration config_;
};

// Closing every session is where drafts can still arrive from the page while the vault locks.
class ClosingConnections final : public Connections {
public:
    ClosingConnections(const Bridge& bridge, Script& script)
        : Connections(bridge)
        , script_(script) {}
    // The hook runs before this coroutine finishes, so whatever it changes is in place when the
    // install carries on after closing the sessions.
    Awaitable<void> close_all() override {
        script_.calls.push_back("close_all");
        if (script_.while_closing)
            script_.while_closing();
        co_return;
    }

private:
    Script& script_;
};

// Leaves the notes unset and uses an https address by default; tests override just the part they
// are about.
AvailableUpdate update(std::string version, std::string url = "https://u.example/app-2.0.0.tar.gz") {
    return AvailableUpdate{std::move(version), std::nullopt, std::move(url), "sig", std::chrono::seconds(5)};
}

class UpdateCommands : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, because the configuration has to be chosen
    // before the Application is built. It leaves an unlocked vault, which the later checks of
    // unlocked() build on.
    void start(bool configured = true) {
        app_ = std::make_shared<UpdatingApp>(script_, configured);
        ApplicationOptions options;
        options.app = app_;
        options.data_directory = dir_.path();
        options.make_connections = [this](const Bridge& bridge) {
            return std::make_shared<ClosingConnections>(bridge, script_);
        };
        application_ = Application::setup(std::move(options));
        ASSERT_TRUE(call("vault_create", R"({"password":"correct horse battery"})").ok());
        script_.calls.clear(); // creating a vault closes sessions too
    }
    Outcome call(std::string_view name, const char* args = "{}") {
        return application_->call(name, json::parse(args));
    }
    bool unlocked() { return json::parse(std::string(call("startup_status").text()))["locked"] == false; }
    // Setting the poisoned flag is enough to make drafts count as pending, without creating one.
    // The held lock is passed to pending_drafts, so the mutex has to be taken first.
    void set_drafts_pending(bool pending) {
        Bridge& bridge = application_->bridge();
        std::lock_guard held(bridge.pending_drafts_mutex());
        bridge.pending_drafts(held).poisoned = pending;
    }

    test::TempDir dir_;
    Script script_;
    std::shared_ptr<UpdatingApp> app_;
    // Declared last and so destroyed first, while the script, the app and the data folder it uses
    // still exist.
    std::unique_ptr<Application> application_;
};

} // namespace

TEST_F(UpdateCommands, ThisBuildAnswersEveryStepWithoutAnUpdater) {
    start(false);
    EXPECT_EQ(call("app_check_update").text(), kUpdatesNotConfigured);
    EXPECT_EQ(call("app_download_update").text(), kCheckForUpdateFirst);
    EXPECT_EQ(call("app_install_update").text(), kCheckForUpdateFirst);
    // There is still no update to install, yet the answer changes, which shows that pending drafts
    // are checked before the pending update.
    set_drafts_pending(true);
    EXPECT_EQ(call("app_install_update").text(), kDraftsBeforeUpdate);
    // No "close_all" either: a refused install must not close sessions or lock the vault.
    EXPECT_TRUE(script_.calls.empty());
    EXPECT_TRUE(unlocked());
}

TEST_F(UpdateCommands, CheckDownloadInstallRestartsWithTheVerifiedBytesAndApprovesTheExit) {
    start();
    script_.found = update("2.0.0");
    Outcome info = call("app_check_update");
    ASSERT_TRUE(info.ok()) << info.text();
    EXPECT_EQ(info.text(), R"({"version":"2.0.0","notes":""})");
    EXPECT_EQ(call("app_install_update").text(), kDownloadFirst);
    EXPECT_TRUE(unlocked()) << "a refused install leaves the vault open";
    ASSERT_TRUE(call("app_download_update").ok());
    ASSERT_TRUE(call("app_install_update").ok());
    // The refused install above left no entry, and the sessions are closed before the package is
    // handed over.
    EXPECT_EQ(script_.calls, (std::vector<std::string>{"check", "download 2.0.0", "close_all", "install"}));
    EXPECT_EQ(script_.installed, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));
    EXPECT_EQ(script_.restarts, 1);
    EXPECT_TRUE(app_->editor_exit_approval().load());
    EXPECT_FALSE(unlocked());
}

TEST_F(UpdateCommands, ACheckAlwaysDropsWhatWasPending) {
    start();
    script_.found = update("2.0.0");
    ASSERT_TRUE(call("app_check_update").ok());
    ASSERT_TRUE(call("app_download_update").ok());
    // The earlier update was already downloaded, and a check that finds nothing still drops it.
    // The two blocks below show the same for a check that fails and for one that finds an address
    // without https.
    script_.found = std::nullopt;
    EXPECT_EQ(call("app_check_update").text(), "null");
    EXPECT_EQ(call("app_download_update").text(), kCheckForUpdateFirst);

    script_.found = update("2.0.0");
    ASSERT_TRUE(call("app_check_update").ok());
    script_.check_failure = "The update feed could not be reached";
    EXPECT_EQ(call("app_check_update").text(), "The update feed could not be reached");
    EXPECT_EQ(call("app_download_update").text(), kCheckForUpdateFirst);

    script_.check_failure.clear();
    script_.found = update("2.0.0", "http://u.example/app.tar.gz");
    EXPECT_EQ(call("app_check_update").text(), kUpdateNeedsHttps);
    EXPECT_EQ(call("app_download_update").text(), kCheckForUpdateFirst);
}

TEST_F(UpdateCommands, NotesArePassedAndAFailedDownloadKeepsTheEarlierBytes) {
    start();
    script_.found = update("2.1.0");
    script_.found->notes = "Faster tabs";
    EXPECT_EQ(call("app_check_update").text(), R"({"version":"2.1.0","notes":"Faster tabs"})");
    ASSERT_TRUE(call("app_download_update").ok());
    // Only the second download fails. The install that follows still succeeds, so the bytes of the
    // first one must have been kept.
    script_.download_failure = "Signature verification failed";
    EXPECT_EQ(call("app_download_update").text(), "Signature verification failed");
    ASSERT_TRUE(call("app_install_update").ok());
    EXPECT_EQ(script_.installed.size(), 1u);
}

TEST_F(UpdateCommands, DraftsArrivingWhileTheVaultLocksStopTheInstallAndNeedANewDownload) {
    start();
    script_.found = update("2.0.0");
    ASSERT_TRUE(call("app_check_update").ok());
    ASSERT_TRUE(call("app_download_update").ok());
    // The drafts appear after the install's first draft check has passed and before the installer
    // runs, so only a second check after locking can catch them.
    script_.while_closing = [this] {
        set_drafts_pending(true);
    };
    EXPECT_EQ(call("app_install_update").text(), kRecoveryBeforeUpdate);
    EXPECT_FALSE(unlocked());
    EXPECT_FALSE(app_->editor_exit_approval().load());
    EXPECT_TRUE(script_.installed.empty());
    set_drafts_pending(false);
    // With the drafts gone the install is still refused. Asking for a download rather than a check
    // shows that the bytes were dropped but the update is still known.
    EXPECT_EQ(call("app_install_update").text(), kDownloadFirst);
}

TEST_F(UpdateCommands, AFailedInstallClearsTheExitApprovalAndKeepsTheUpdatePending) {
    start();
    script_.found = update("2.0.0");
    ASSERT_TRUE(call("app_check_update").ok());
    ASSERT_TRUE(call("app_download_update").ok());
    script_.install_failure = "The application folder is read-only";
    EXPECT_EQ(call("app_install_update").text(), "The application folder is read-only");
    // The approval must not outlive a failed install, or a later exit would count as already
    // approved.
    EXPECT_FALSE(app_->editor_exit_approval().load());
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(script_.restarts, 0);
    EXPECT_EQ(call("app_install_update").text(), kDownloadFirst);
    // Succeeds without another check, so the failed install cost only the downloaded bytes.
    ASSERT_TRUE(call("app_download_update").ok());
}
