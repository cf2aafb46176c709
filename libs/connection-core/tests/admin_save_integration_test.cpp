// The administrator save through sudo against the real OpenSSH server of tests/harness/sshd, whose test
// users are: one with sudo and a password, one with sudo for /usr/bin/python3 only and no password, and
// one without sudo. The tests run as root and make root-owned files for the server side to save.
#include "files/revision.hpp"
#include "support/harness.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/connection_core/admin_save/admin_save.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::connection_core::testing;
using namespace tolvane::connection_core::admin_save;
namespace fs = std::filesystem;

namespace {

// One sentence covers a missing sudo right and a missing password, so the tests compare both cases
// with it.
const std::string kNotConfirmed =
    "Administrator save was not confirmed. Enter a sudo password if required, or check sudo permission and "
    "/usr/bin/python3 availability. Your edits are kept; compare with server before retrying";
const std::string kOldText = "root text\n";

// The revision an SFTP read of the file gives: OpenSSH reports size, owner, group, full mode and mtime.
std::string revision_of(const std::string& path) {
    // lstat does not follow a link, so for a symlink these are the link's own attributes.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    connection_core::files::RevisionAttributes a{static_cast<std::uint64_t>(st.st_size), st.st_uid, st.st_gid,
                                                 st.st_mode, static_cast<std::uint32_t>(st.st_mtime)};
    return connection_core::files::text_revision(path, read_file(path), a);
}

std::string xattr(const std::string& path, const char* name) {
    char value[256];
    auto n = ::getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(n));
}

} // namespace

// Gives each test a directory of its own with one root-owned target file, and closes the sessions
// the test opened through login.
class IntegrationAdminSave : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SSHD();
        if (env("SSHD_SUDO_USER").empty())
            GTEST_SKIP() << "this fixture has no sudo users";
        // Six random bytes give twelve hex digits, which keeps directories of separate tests and
        // runs apart.
        unsigned char b[6];
        fill_random(b);
        dir = env("SSHD_DIR") + "/admin-" + hex::encode(b);
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0755);
        target = dir + "/target.conf";
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the mode and the attribute are set.
        std::ofstream(target) << kOldText;
        ::chmod(target.c_str(), 0644);
        // A user attribute to look for after the save. It needs a file system that supports them;
        // without one the set-up fails here.
        ASSERT_EQ(::setxattr(target.c_str(), "user.k", "v", 1, 0), 0);
    }
    // A skipped set-up leaves `dir` empty, hence the check before the removal.
    void TearDown() override {
        for (auto& s : sessions)
            runner.run(s->close());
        if (!dir.empty())
            fs::remove_all(dir);
    }

    // Takes the names of environment variables, not the user name and password themselves. A
    // failed login gives null, so callers assert on the session before using it.
    std::shared_ptr<Session> login(const std::string& user_key, const std::string& password_key) {
        auto request = fixture_request();
        request.username = env(user_key);
        auto o = open(runner, request, password(env(password_key)), std::make_shared<FixedTrust>(true));
        EXPECT_TRUE(o.session) << o.chain;
        if (o.session)
            sessions.push_back(o.session);
        return o.session;
    }

    // The new revision, or "error: " + the sentence.
    std::string save(std::shared_ptr<Session> session, std::optional<std::string> sudo_password,
                     const std::string& path, const std::string& text = "saved text\n",
                     std::optional<std::string> revision = std::nullopt) {
        // value_or evaluates its argument even when a revision was passed, so `path` must exist in
        // either case. Without a passed revision the file is read just before the save, and no
        // conflict is expected.
        SaveRequest r{path, text, revision.value_or(revision_of(path)), std::nullopt};
        if (sudo_password)
            r.password = SecretString(*sudo_password);
        try {
            return runner.run(save_text_as_administrator(session, std::move(r)));
        } catch (const Error& e) {
            return "error: " + std::string(e.what());
        }
    }

    // Finds staging files by their name prefix; an empty result means the save cleaned up after
    // itself.
    std::vector<std::string> staging_left() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(".tolvane-admin-edit-"))
                out.push_back(e.path());
        return out;
    }

    // Checks the text and also that no staging file was left, since a refused save may fail after
    // creating one.
    void expect_unchanged(const std::string& path, const std::string& text = kOldText) {
        EXPECT_EQ(read_file(path), text);
        EXPECT_EQ(staging_left(), std::vector<std::string>{});
    }

    Runner runner;
    std::vector<std::shared_ptr<Session>> sessions;
    std::string dir, target;
};

TEST_F(IntegrationAdminSave, SudoPasswordSavesARootFileAndKeepsItsMetadata) {
    auto session = login("SSHD_SUDO_USER", "SSHD_SUDO_PASSWORD");
    ASSERT_TRUE(session);
    struct stat before {};
    ::stat(target.c_str(), &before);
    auto revision = save(session, env("SSHD_SUDO_PASSWORD"), target);
    // A revision is 64 characters long. Anything else is an error sentence, which is printed with
    // the failure.
    ASSERT_EQ(revision.size(), 64u) << revision;
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_EQ(read_file(target), "saved text\n");
    // The mode includes the file type: 0100000 for a regular file plus the 0644 given in the
    // set-up.
    EXPECT_EQ(after.st_mode, 0100644u);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, 0u);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
    EXPECT_EQ(xattr(target, "user.k"), "v");
    EXPECT_EQ(staging_left(), std::vector<std::string>{});
    // The returned revision must equal that of a fresh read, so that a next save can build on it
    // without reading the file again.
    EXPECT_EQ(revision, revision_of(target));
    EXPECT_FALSE(session->is_closed());
}

TEST_F(IntegrationAdminSave, WrongPasswordIsRefusedAndTheFileStays) {
    auto session = login("SSHD_SUDO_USER", "SSHD_SUDO_PASSWORD");
    ASSERT_TRUE(session);
    // The login itself used the right password; only the one for sudo is wrong.
    EXPECT_EQ(save(session, "not the password", target),
              "error: Sudo authentication failed; check your password and review the save again; your local "
              "edits are kept");
    expect_unchanged(target);
}

TEST_F(IntegrationAdminSave, WithoutSudoOrWithoutPasswordTheSaveIsNotConfirmed) {
    auto sudo_user = login("SSHD_SUDO_USER", "SSHD_SUDO_PASSWORD");
    auto no_sudo = login("SSHD_NOSUDO_USER", "SSHD_PASSWORD");
    ASSERT_TRUE(sudo_user && no_sudo);
    EXPECT_EQ(save(sudo_user, std::nullopt, target), "error: " + kNotConfirmed);
    EXPECT_EQ(save(no_sudo, std::nullopt, target), "error: " + kNotConfirmed);
    // The password is this user's own login password, so what is missing here is the sudo right.
    EXPECT_EQ(save(no_sudo, env("SSHD_PASSWORD"), target), "error: " + kNotConfirmed);
    expect_unchanged(target);
}

TEST_F(IntegrationAdminSave, PasswordlessSudoForPythonSavesWithoutPassword) {
    auto session = login("SSHD_NOPW_USER", "SSHD_NOPW_PASSWORD");
    ASSERT_TRUE(session);
    auto revision = save(session, std::nullopt, target, "from nopw\n");
    EXPECT_EQ(revision, revision_of(target));
    EXPECT_EQ(read_file(target), "from nopw\n");
    EXPECT_EQ(xattr(target, "user.k"), "v");
}

TEST_F(IntegrationAdminSave, FileChangedAfterTheReadIsAConflict) {
    auto session = login("SSHD_NOPW_USER", "SSHD_NOPW_PASSWORD");
    ASSERT_TRUE(session);
    auto read_revision = revision_of(target);
    // Appending changes both size and text after the revision was taken, so the conflict does not
    // hang on the one-second steps of mtime.
    std::ofstream(target, std::ios::app) << "changed on the server\n";
    EXPECT_EQ(save(session, std::nullopt, target, "x\n", read_revision),
              "error: Save conflict: remote file changed; compare with server before saving");
    expect_unchanged(target, kOldText + "changed on the server\n");
}

TEST_F(IntegrationAdminSave, LinksAndSetuidFilesAreRefusedUnchanged) {
    auto session = login("SSHD_SUDO_USER", "SSHD_SUDO_PASSWORD");
    ASSERT_TRUE(session);
    const auto password = env("SSHD_SUDO_PASSWORD");

    auto link = dir + "/link.conf";
    fs::create_symlink(target, link);
    EXPECT_EQ(save(session, password, link, "x\n", revision_of(target)),
              "error: Administrator save failed before replacement; check file access and metadata support");
    // A rename onto the path would have put a regular file in the link's place.
    EXPECT_TRUE(fs::is_symlink(link));

    auto second = dir + "/second.conf";
    fs::create_hard_link(target, second);
    EXPECT_EQ(save(session, password, target),
              "error: Administrator save requires a regular file with one hard link");
    // Brings the link count back to 1, so the next refusal can only come from the mode.
    fs::remove(second);

    ::chmod(target.c_str(), 04755);
    // The revision is computed after the chmod, so the new mode does not show up as a conflict.
    EXPECT_EQ(save(session, password, target),
              "error: Set-user-ID and set-group-ID files cannot be saved as administrator");
    expect_unchanged(target);
    struct stat st {};
    ::stat(target.c_str(), &st);
    // 0100000 for the regular file plus 04755: the set-user-ID bit is still there after the
    // refusal.
    EXPECT_EQ(st.st_mode, 0104755u);
}

TEST_F(IntegrationAdminSave, BadPasswordIsRefusedBeforeTheSessionIsAsked) {
    auto session = login("SSHD_SUDO_USER", "SSHD_SUDO_PASSWORD");
    ASSERT_TRUE(session);
    runner.run(session->close());
    // The session is closed, so reaching the session at all would say so.
    EXPECT_EQ(save(session, "line\nbreak", target), "error: Sudo password cannot contain line breaks or NUL");
    // A password that is too long gets the same sentence as one with a line break.
    EXPECT_EQ(save(session, std::string(4097, 'p'), target),
              "error: Sudo password cannot contain line breaks or NUL");
    // The counterpart to the two cases above: a password that passes the check gets as far as the
    // closed session.
    EXPECT_EQ(save(session, "fine", target), "error: Session is closed");
}

// sudo waits about two seconds after a wrong password before it asks again: time enough to end the
// exchange in the middle, after the password but before any payload.
TEST_F(IntegrationAdminSave, ExchangeCutShortByCloseOrTimeLimitKeepsTheFile) {
    auto session = login("SSHD_SUDO_USER", "SSHD_SUDO_PASSWORD");
    ASSERT_TRUE(session);
    SaveRequest r{target, "x\n", revision_of(target), SecretString(std::string_view("wrong"))};
    SaveBounds short_exchange;
    // 700 ms falls inside sudo's pause of about two seconds, so the limit runs out while the
    // exchange waits for the next prompt.
    short_exchange.exchange = std::chrono::milliseconds(700);
    try {
        // `r` is passed as a copy because the second half of the test uses it again, on the same
        // session, which must have survived the timeout.
        runner.run(save_text_as_administrator(session, r, {}, short_exchange));
        ADD_FAILURE() << "expected a failure";
    } catch (const Error& e) {
        EXPECT_STREQ(
            e.what(),
            "Administrator save timed out; compare with server before retrying; your local edits are kept");
    }
    // Session and request are parameters and not captures: parameters are kept in the coroutine's
    // frame, while captures would die with the lambda object. The spawned lambda below is a
    // temporary and depends on this.
    auto closing = [](std::shared_ptr<Session> s, SaveRequest r) -> boost::asio::awaitable<std::string> {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            executor,
            [](std::shared_ptr<Session> s) -> boost::asio::awaitable<void> {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                            std::chrono::milliseconds(700));
                co_await t.async_wait(boost::asio::use_awaitable);
                co_await s->close();
            }(s),
            boost::asio::detached);
        try {
            // Runs with the default bounds, so that the close after 700 ms ends it and not the
            // short limit from above.
            co_await save_text_as_administrator(s, std::move(r));
        } catch (const Error& e) {
            co_return e.what();
        }
        co_return "saved";
    };
    EXPECT_EQ(
        runner.run(closing(session, r)),
        "Save outcome is uncertain after disconnect; compare with server before retrying; your local edits "
        "are kept");
    expect_unchanged(target);
}

// No SFTP file operation of the session may run during the save: it waits for the session's file gate.
TEST_F(IntegrationAdminSave, SaveWaitsForTheSessionsFileGate) {
    auto session = login("SSHD_NOPW_USER", "SSHD_NOPW_PASSWORD");
    ASSERT_TRUE(session);
    SaveRequest r{target, "gated\n", revision_of(target), std::nullopt};
    auto body = [](std::shared_ptr<Session> s, SaveRequest r,
                   std::string target) -> boost::asio::awaitable<std::string> {
        auto files = co_await connection_core::files::session_files(s);
        // The gate is taken before the save is started, so the save cannot get in first.
        auto held = co_await files->gate().lock();
        auto executor = co_await boost::asio::this_coro::executor;
        // Shared pointers, because the detached save may still be running when this coroutine
        // gives up and returns.
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto result = std::make_shared<std::string>();
        boost::asio::co_spawn(
            executor,
            [](std::shared_ptr<Session> s, SaveRequest r, auto done,
               auto result) -> boost::asio::awaitable<void> {
                *result = co_await save_text_as_administrator(s, std::move(r));
                done->store(true);
            }(s, std::move(r), done, result),
            boost::asio::detached);
        boost::asio::steady_timer t(executor, std::chrono::milliseconds(1500));
        co_await t.async_wait(boost::asio::use_awaitable);
        // A missing `done` alone would not prove that the save waited, as it might have replaced
        // the file without having returned yet. So the file is read as well and must still hold
        // the old text.
        std::string seen = done->load() ? "ran while held" : read_file(target);
        held.unlock();
        // Waits at most 100 times 100 ms, about ten seconds, so a save that never gets the gate
        // fails the test instead of hanging it.
        for (int i = 0; i < 100 && !done->load(); ++i) {
            t.expires_after(std::chrono::milliseconds(100));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_return seen + "|" + (done->load() ? "saved" : "not saved");
    };
    // The part before the bar is what was seen while the gate was held, the part after it the
    // result once it was released.
    EXPECT_EQ(runner.run(body(session, r, target)), kOldText + "|saved");
    EXPECT_EQ(read_file(target), "gated\n");
}
