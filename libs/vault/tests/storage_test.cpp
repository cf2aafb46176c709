/*
 * Exercises vault storage on a real file system: creating, unlocking, saving, backing up,
 * restoring and archiving a vault file beside its lock file. Most tests make a store in a
 * temporary folder, disturb the folder, the file or one storage step, and then compare the error
 * sentence, the file's bytes and the folder's entries. Failures are injected through one
 * process-wide fault hook, which has to be removed before later operations run normally. Rival
 * savers are threads or forked children, kept in step through pipes, and a child's outcome counts
 * only once the parent has read it back as a sentence.
 */
#include "tolvane/testing/temp_dir.hpp"
#include "tolvane/vault/storage.hpp"
#include "tolvane/vault/storage_files.hpp"
#include "vault_test_support.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::vault;
using namespace tolvane::vault::storage;
using vault_test::error_of;
using vault_test::read_file;
namespace fs = std::filesystem;

namespace {

using tolvane::testing::TempDir;

// Names in `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
    // Directory iteration has no fixed order, so the names are sorted to compare with a literal
    // list. Names that start with a dot are included, which is how leftover temporary files show
    // up.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

unsigned mode_of(const fs::path& path) {
    // lstat reports on a link itself rather than its target. The mask drops the file type and
    // keeps the permission, set-id and sticky bits, so a regular file of mode 0100600 gives 0600.
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// when this returns. Earlier content is cut off first.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

UnlockSecret recovery_of(const vault_test::SampleVault& vault) {
    return UnlockSecret::recovery(vault.recovery);
}

// A store on a fresh vault at `path`, made without Argon2id.
Store quick_store(const fs::path& path, const vault_test::SampleVault& vault = vault_test::sample_vault()) {
    return Store::restore_new(path, vault.bytes, recovery_of(vault));
}

// A descriptor holding the vault's lock as another operation would.
struct HeldLock {
    // flock belongs to the open file description, not to the process, so this separate open also
    // blocks operations of the same process. O_CREAT covers a vault whose lock file does not exist
    // yet.
    explicit HeldLock(const fs::path& vault_path) {
        fd = ::open(lock_file_path(vault_path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    }
    ~HeldLock() { release(); }
    // Closing the descriptor drops the lock. The exchange leaves -1 behind, so an early release
    // followed by the destructor closes it just once.
    void release() {
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }
    int fd = -1;
};

// The fault seam: fail one step with EIO, or run a callback at it.
std::atomic<Step> g_failing_step{Step::CreateFile};
std::atomic<int> g_fail_countdown{0}; // fail the step when it is reached for the n-th time (1 = first)
// Only the chosen step uses up the countdown, as the test for the step comes first. With a count
// of 2, the first visit lowers it to 1 and passes, the second lowers it to 0 and gives EIO, and
// later visits pass again.
int failing_hook(Step step) {
    if (step == g_failing_step && g_fail_countdown > 0 && --g_fail_countdown == 0)
        return EIO;
    return 0;
}
// Arms one failure for the length of a scope. Step and count are set before the hook goes in, so
// the hook cannot run with values left by an earlier use, and the destructor takes it out even
// when an assertion or exception ends the scope early.
struct FailStep {
    explicit FailStep(Step step, int nth = 1) {
        g_failing_step = step;
        g_fail_countdown = nth;
        set_fault_hook(failing_hook);
    }
    ~FailStep() { set_fault_hook(nullptr); }
};

// A child process running `body`, which reports a sentence ("" for success) through a pipe.
struct Child {
    // The parent owns both: finish closes the read end of the pipe and reaps the process.
    pid_t pid;
    int result_fd;
};

// The body runs in a copy of the whole test process. Test failures recorded there stay in the
// child's memory, so what the parent should judge has to come back in the returned sentence. The
// child also inherits the open descriptors and any fault hook set at the time of the fork.
Child start_child(const std::function<std::string()>& body) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string result;
        // Nothing may be thrown out of the child's branch, or the copy would go on running the
        // test suite. It leaves through _exit for a like reason: the parent's exit handlers and
        // buffered output must not run a second time.
        try {
            result = body();
        } catch (const Error& e) {
            result = e.what();
        } catch (...) {
            result = "unexpected exception";
        }
        (void)!::write(out[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    // The parent has closed its write end by now, so reading ends when the child exits.
    return {pid, out[0]};
}

// The pipe is drained to its end before the wait, so a child with a long result cannot block on a
// full pipe while the parent waits for it. A child killed by a signal fails the WIFEXITED check
// instead of passing as an empty, successful result.
std::string finish(const Child& child) {
    std::string result;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(child.result_fd, buffer, sizeof buffer)) > 0)
        result.append(buffer, std::size_t(n));
    ::close(child.result_fd);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return result;
}

std::string in_child(const std::function<std::string()>& body) {
    return finish(start_child(body));
}

// The race probe's rounds.
constexpr int kRaceRounds = 10000;

const std::string kSecondDocument =
    R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[]})";

} // namespace

// Only the last extension is replaced: "a.b.c" gives "a.b.vault.lock". A leading dot starts a name
// and not an extension, so ".hidden" keeps its whole name.
TEST(Storage, LockFileNames) {
    const struct {
        const char* vault;
        const char* lock;
    } cases[] = {
        {"/d/user-vault.json", "/d/user-vault.vault.lock"},
        {"/d/vault", "/d/vault.vault.lock"},
        {"/d/.hidden", "/d/.hidden.vault.lock"},
        {"/d/a.b.c", "/d/a.b.vault.lock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lock_file_path(c.vault), fs::path(c.lock));

    // Ties the naming function to what a store really leaves on disk, here for a vault without an
    // extension.
    TempDir dir;
    quick_store(dir.path() / "plain");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"plain", "plain.vault.lock"}));
}

// Follows one path from a failed creation through a successful one to a refused second one. The
// folders do not exist at the start, so their creation and modes are covered too.
TEST(Storage, CreateLaysOutTheVaultAndNeverClobbers) {
    TempDir dir;
    const fs::path folder = dir.path() / "data" / "app";
    const fs::path path = folder / "user-vault.json";
    {
        // A failed final flush must not leave a vault whose recovery key the caller never saw.
        FailStep fail(Step::FlushDirectory);
        // The flush comes after the vault has its final name, so the failure has to take the file
        // away again. The lock file stays behind, and the creation below must work beside it.
        EXPECT_EQ(
            error_of([&] { Store::create(path, vault_test::kSamplePassphrase, vault_test::kEmptyDocument); }),
            "Input/output error");
        EXPECT_EQ(entries(folder), (std::vector<std::string>{"user-vault.vault.lock"}));
    }
    CreatedStore created = Store::create(path, vault_test::kSamplePassphrase, vault_test::kEmptyDocument);
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.size(), 820u);
    // Parsing and serializing give back the same bytes, so the file holds exactly the serializer's
    // form and nothing beyond it.
    EXPECT_EQ(bytes, crypto::serialize(crypto::parse(bytes)));
    EXPECT_EQ(created.store.revision(), 1u);
    EXPECT_EQ(created.store.digest(), sha256(bytes));
    EXPECT_EQ(created.store.opened().plaintext().view(), vault_test::kEmptyDocument);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(folder / "user-vault.vault.lock"), 0600u);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"user-vault.json", "user-vault.vault.lock"}));

    EXPECT_EQ(error_of([&] { Store::create(path, vault_test::kSamplePassphrase, "{}"); }),
              "Vault already exists");
    // The error alone would not show that the refused call left the first vault as it was.
    EXPECT_EQ(read_file(path), bytes);

    // Both secrets must open the same file. The recovery key exists only in the result of the
    // creation, which is why that result is kept until here.
    Store by_passphrase = Store::unlock(path, UnlockSecret::passphrase(vault_test::kSamplePassphrase));
    Store by_recovery = Store::unlock(path, UnlockSecret::recovery(created.recovery_key.view()));
    EXPECT_EQ(by_passphrase.digest(), created.store.digest());
    EXPECT_EQ(by_recovery.opened().envelope(), created.store.opened().envelope());
}

// Two kinds of path are refused by the four operations alike: a relative one, and one ending in a
// separator, which has a folder but no file name. Appending an empty path is what adds that last
// separator.
TEST(Storage, PathsMustBeAbsoluteFileNames) {
    TempDir dir;
    const auto& sample = vault_test::sample_vault();
    for (const fs::path& path : {fs::path("relative/user-vault.json"), dir.path() / "folder" / ""}) {
        SCOPED_TRACE(path);
        const char* sentence = "Use an absolute vault file path";
        EXPECT_EQ(error_of([&] { Store::create(path, "a long enough passphrase", "{}"); }), sentence);
        EXPECT_EQ(error_of([&] { Store::unlock(path, recovery_of(sample)); }), sentence);
        EXPECT_EQ(error_of([&] { quick_store(path); }), sentence);
        EXPECT_EQ(error_of([&] { archive_locked(path); }), sentence);
    }
    // The refusals must come before any folder or lock file is made, either under the working
    // directory or in the temporary one.
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_TRUE(entries(dir.path()).empty());
}

// Covers four cases: the vault is a link, its lock file is a link, the vault path is a folder, and
// the vault path is a named pipe. The sentence is the same for each operation, so creating and
// restoring must look at the kind of file before they report that the name is taken.
TEST(Storage, LinksAndOtherFileKindsAreRefused) {
    TempDir dir;
    const fs::path real = dir.path() / "real" / "user-vault.json";
    Store store = quick_store(real);
    const std::string bytes = read_file(real);
    const char* sentence = "Vault path is not a regular file";

    const fs::path linked = dir.path() / "linked" / "user-vault.json";
    fs::create_directories(linked.parent_path());
    fs::create_symlink(real, linked);
    // No vault exists in this folder, yet the link is what gets reported rather than a missing
    // file: the lock file has to be examined before the vault is read.
    const fs::path lock_linked = dir.path() / "lock-linked" / "user-vault.json";
    fs::create_directories(lock_linked.parent_path());
    fs::create_symlink(lock_file_path(real), lock_file_path(lock_linked));
    const fs::path folder = dir.path() / "folder" / "user-vault.json";
    fs::create_directories(folder);
    const fs::path fifo = dir.path() / "fifo" / "user-vault.json";
    fs::create_directories(fifo.parent_path());
    // A plain blocking open for reading would wait here until some writer appeared, so a storage
    // layer that opened pipes that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    for (const fs::path& path : {linked, lock_linked, folder, fifo}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(error_of([&] { Store::unlock(path, recovery_of(vault_test::sample_vault())); }), sentence);
        EXPECT_EQ(error_of([&] { quick_store(path); }), sentence);
        EXPECT_EQ(error_of([&] { archive_locked(path); }), sentence);
        EXPECT_EQ(error_of([&] { Store::create(path, "a long enough passphrase", "{}"); }), sentence);
    }

    // A link put in place of an open vault stops its saves and backups; the link's target is untouched.
    const fs::path elsewhere = dir.path() / "elsewhere.json";
    // The link leads to the very bytes the store last saw, so comparing content would find no
    // change. Only a check of the file kind can stop the save and the backup.
    fs::rename(real, elsewhere);
    fs::create_symlink(elsewhere, real);
    EXPECT_EQ(error_of([&] { store.replace(1, "{}"); }), sentence);
    EXPECT_EQ(error_of([&] { store.backup(); }), sentence);
    EXPECT_EQ(read_file(elsewhere), bytes);
}

TEST(Storage, ALinkSwappedInAfterTheCheckIsNotFollowed) {
    TempDir dir;
    const fs::path path = dir.path() / "user-vault.json";
    quick_store(path);
    // This vault has another recovery key, so an unlock that followed the link would end in a
    // different sentence from the two allowed below.
    const auto other = vault_test::quick_vault();
    const fs::path elsewhere = dir.path() / "elsewhere.json";
    write_file(elsewhere, other.bytes);
    const fs::path real = dir.path() / "real.json";
    // The path under test is replaced again and again, so the genuine file needs a second name
    // from which it can be linked back.
    fs::copy_file(path, real);

    // Swaps a link to another vault and the real file in at the vault path, atomically, over and over. A
    // race probe: an open that follows links is caught in most runs, never a false alarm.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (bool link = true; !stop; link = !link) {
            // symlink and link cannot replace an existing name, but rename can do so in one step.
            // Staging first therefore keeps the vault path present throughout, and a missing file
            // is not a possible outcome of the race.
            const fs::path staged = dir.path() / "staged";
            // A staging that fails (the name left by a failed rename) only skips a round.
            const int staged_now =
                link ? ::symlink(elsewhere.c_str(), staged.c_str()) : ::link(real.c_str(), staged.c_str());
            static_cast<void>(staged_now);
            ::rename(staged.c_str(), path.c_str());
        }
    });
    // A set keeps each distinct sentence once, so thousands of rounds come down to a few strings.
    // An empty string stands for an unlock that succeeded.
    std::set<std::string> outcomes;
    for (int i = 0; i < kRaceRounds; ++i)
        outcomes.insert(error_of([&] { Store::unlock(path, recovery_of(vault_test::sample_vault())); }));
    // The flag has to be set before the join, as the swapper has no other way out of its loop.
    stop = true;
    swapper.join();
    // Following the link would have read the other vault ("Recovery key belongs to another vault").
    for (const auto& outcome : outcomes)
        EXPECT_TRUE(outcome.empty() || outcome == "Vault path is not a regular file") << outcome;
}

// Tries the size limit from both sides: 9 MiB is refused on unlock and on archive, and a file of
// exactly kMaxFileBytes still opens.
TEST(Storage, UnlockReportsMissingAndOversizedFiles) {
    TempDir dir;
    const auto secret = recovery_of(vault_test::sample_vault());
    EXPECT_EQ(error_of([&] { Store::unlock(dir.path() / "none.json", secret); }),
              "No such file or directory");
    const fs::path big = dir.path() / "big.json";
    write_file(big, std::string(9 * 1024 * 1024, ' '));
    EXPECT_EQ(error_of([&] { Store::unlock(big, secret); }), "Vault exceeds size limit");
    EXPECT_EQ(error_of([&] { archive_locked(big); }), "Vault exceeds size limit");
    // The padding is the limit less the vault's own length, which brings the total to the limit
    // itself. Spaces after the JSON do not stop it from being parsed.
    write_file(big, vault_test::sample_vault().bytes +
                        std::string(kMaxFileBytes - vault_test::sample_vault().bytes.size(), ' '));
    EXPECT_EQ(Store::unlock(big, secret).revision(), 1u);
}

// A save names the revision it was based on: replace(1, ...) on a store at revision 1 writes
// revision 2. The store's revision, digest and plaintext must then all match the new file, so that
// a further save or backup from the same store is accepted.
TEST(Storage, ReplaceSavesTheNextRevision) {
    TempDir dir;
    const fs::path path = dir.path() / "user-vault.json";
    Store store = quick_store(path);
    const crypto::Envelope first = store.opened().envelope();

    store.replace(1, kSecondDocument);
    const std::string bytes = read_file(path);
    const crypto::Envelope second = crypto::parse(bytes);
    EXPECT_EQ(second.revision, 2u);
    // The passphrase and recovery parts of the envelope are carried over unchanged, so the secrets
    // that opened the first revision open the second as well.
    EXPECT_EQ(second.passphrase, first.passphrase);
    EXPECT_EQ(second.recovery, first.recovery);
    EXPECT_EQ(store.revision(), 2u);
    EXPECT_EQ(store.opened().plaintext().view(), kSecondDocument);
    EXPECT_EQ(store.digest(), sha256(bytes));
    EXPECT_EQ(store.backup(), bytes);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(Store::unlock(path, recovery_of(vault_test::sample_vault())).opened().plaintext().view(),
              kSecondDocument);

    // A stale revision is refused before the lock is even asked for.
    HeldLock held(path);
    // The save runs on another thread because one that waited for the lock held here would block
    // the test for good. On a timeout the lock is released first, since get and the future's
    // destructor both wait for the thread to end.
    auto stale = std::async(std::launch::async, [&] { return error_of([&] { store.replace(1, "{}"); }); });
    if (stale.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        held.release();
        ADD_FAILURE() << "a stale save waited for the lock";
    }
    EXPECT_EQ(stale.get(), "Vault revision conflict; reload before saving");
    EXPECT_EQ(read_file(path), bytes);
}

// The store holds revision 2 and asks to replace revision 2, so its own revision check passes.
// What stops the save is the file, which the other process has since taken to revision 3.
TEST(Storage, ChangeByAnotherProcessStopsTheNextSaveAndBackup) {
    TempDir dir;
    const fs::path path = dir.path() / "user-vault.json";
    Store store = quick_store(path);
    store.replace(1, "{\"first\":1}");

    // The child opens the vault for itself, saves and exits before the parent goes on, so the
    // order of the two saves is fixed.
    EXPECT_EQ(in_child([&] {
                  Store other = Store::unlock(path, recovery_of(vault_test::sample_vault()));
                  other.replace(2, "{\"other\":1}");
                  return std::string();
              }),
              "");
    const std::string theirs = read_file(path);
    EXPECT_EQ(error_of([&] { store.replace(2, "{\"mine\":1}"); }),
              "Vault changed on disk; reload before saving");
    EXPECT_EQ(error_of([&] { store.backup(); }), "Vault changed; unlock again before backup");
    EXPECT_EQ(read_file(path), theirs);
    // A refused save leaves the store at its old revision. It does not adopt the other process's
    // file by itself.
    EXPECT_EQ(store.revision(), 2u);
}

namespace {
int g_go_fd = -1;
// Tells the child to go once the parent's save has reached the directory flush, then lingers so
// that the child's save begins while the lock is still held. Swapping the descriptor for -1 makes
// the signal happen once, and returning 0 lets the step proceed.
int pause_at_directory_flush(Step step) {
    if (step == Step::FlushDirectory && g_go_fd >= 0) {
        (void)!::write(g_go_fd, "g", 1);
        ::close(std::exchange(g_go_fd, -1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return 0;
}
} // namespace

// Both sides load revision 1 before either saves. The parent saves first and signals from inside
// that save; the child then waits for the lock and must find the file changed. Two pipes fix this
// order: "opened" says that the child has read the vault, and "go" that the parent is in the
// middle of its save.
TEST(Storage, TwoProcessesSavingAtOnceSerialiseAndTheSecondSeesTheChange) {
    TempDir dir;
    const fs::path path = dir.path() / "user-vault.json";
    Store mine = quick_store(path);
    int go[2];
    int opened[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(opened), 0);
    // The fork comes before the hook is installed, so the child's own save runs without the pause.
    // It closes the ends it does not use, so that its read sees the end of the pipe, not an
    // endless wait, if the parent closes without a signal.
    const Child child = start_child([&] {
        ::close(go[1]);
        ::close(opened[0]);
        Store theirs = Store::unlock(path, recovery_of(vault_test::sample_vault()));
        (void)!::write(opened[1], "o", 1);
        ::close(opened[1]);
        char c;
        if (::read(go[0], &c, 1) != 1)
            return std::string("no go");
        // Waits for the parent's save, which holds the lock, then sees its change.
        theirs.replace(1, "{\"theirs\":1}");
        return std::string();
    });
    ::close(go[0]);
    ::close(opened[1]);
    // The child reads the vault before this save begins, however slow the machine.
    char c;
    // Starting the parent's save earlier could let the child open revision 2, and its save based
    // on revision 1 would then fail with the other conflict sentence.
    ASSERT_EQ(::read(opened[0], &c, 1), 1);
    ::close(opened[0]);
    g_go_fd = go[1];
    set_fault_hook(pause_at_directory_flush);
    mine.replace(1, "{\"mine\":1}");
    // The hook is removed before the child is collected and the vault unlocked again, so later
    // storage work runs without it.
    set_fault_hook(nullptr);
    const std::string child_result = finish(child);
    EXPECT_EQ(child_result, "Vault changed on disk; reload before saving");
    EXPECT_EQ(Store::unlock(path, recovery_of(vault_test::sample_vault())).opened().plaintext().view(),
              "{\"mine\":1}");
}

TEST(Storage, OperationsWaitForTheLockAcrossThreadsAndProcesses) {
    TempDir dir;
    const fs::path path = dir.path() / "user-vault.json";
    Store store = quick_store(path);
    const std::string bytes = read_file(path);

    // Another descriptor in this process: as another thread's operation holds it.
    {
        // A backup only reads the vault, yet it too must wait. The timeout shows that it is
        // blocked, and the right bytes after the release show that it waited instead of failing.
        HeldLock held(path);
        auto backup = std::async(std::launch::async, [&] { return store.backup(); });
        EXPECT_EQ(backup.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        held.release();
        EXPECT_EQ(backup.get(), bytes);
    }

    // Another process.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The fork is made after the first backup's thread has finished, so the child does not start
    // as a copy of a process with that thread in mid-operation.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child reports only once it holds the lock, so the parent's backup cannot get in
        // first. It then keeps the lock until a byte arrives, and its exit closes the descriptor
        // and frees the lock without the destructor.
        HeldLock held(path);
        (void)!::write(ready[1], "r", 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto backup = std::async(std::launch::async, [&] { return store.backup(); });
    EXPECT_EQ(backup.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    (void)!::write(release[1], "x", 1);
    EXPECT_EQ(backup.get(), bytes);
    ::waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

// Separates failures before the move from a failure after it. Before the move, the old file, the
// store's revision and the folder's entries must all be as they were; afterwards the new file is
// already in place and only the store lags behind.
TEST(Storage, FailedWritesLeaveTheVaultAndNoTemporaryFile) {
    TempDir dir;
    const fs::path path = dir.path() / "user-vault.json";
    Store store = quick_store(path);
    const std::string bytes = read_file(path);
    const std::vector<std::string> files = entries(dir.path());
    for (Step step : {Step::CreateFile, Step::WriteFile, Step::FlushFile, Step::Move}) {
        SCOPED_TRACE(int(step));
        FailStep fail(step);
        EXPECT_EQ(error_of([&] { store.replace(1, kSecondDocument); }), "Input/output error");
        EXPECT_EQ(read_file(path), bytes);
        EXPECT_EQ(store.revision(), 1u);
        EXPECT_EQ(entries(dir.path()), files);
    }
    // The same store saves without being reopened, so the four failures have not left it unusable.
    // It still expects revision 1.
    store.replace(1, kSecondDocument);
    EXPECT_EQ(store.revision(), 2u);

    // After the move, a failed directory flush leaves the file ahead of the store, which then refuses to
    // save or back up until it is unlocked again.
    {
        FailStep fail(Step::FlushDirectory);
        EXPECT_EQ(error_of([&] { store.replace(2, "{\"third\":1}"); }), "Input/output error");
    }
    // File and store now differ on purpose: 3 on disk, 2 in memory. The store's own revision check
    // would let replace(2, ...) through, so the comparison with the file has to refuse it.
    EXPECT_EQ(crypto::parse(read_file(path)).revision, 3u);
    EXPECT_EQ(store.revision(), 2u);
    EXPECT_EQ(error_of([&] { store.replace(2, "{}"); }), "Vault changed on disk; reload before saving");
    EXPECT_EQ(error_of([&] { store.backup(); }), "Vault changed; unlock again before backup");
    EXPECT_EQ(entries(dir.path()), files);
}

TEST(Storage, AFileReplacedWithItsOwnWordingTellsEachFailedStepAndTheFile) {
    TempDir dir;
    const fs::path path = dir.path() / "preferences.json";
    write_file(path, "old");
    // The sentence is built from the step's number, the system's error text and the path, so the
    // test can take it apart and see just what the storage layer passed in.
    const files::Wording wording{.create_context = "Could not create it",
                                 .system_sentence = [](Step step, int error, const fs::path& file) {
                                     return std::to_string(int(step)) + " " + std::strerror(error) + " " +
                                            file.string();
                                 }};
    // Temporary names are ".tmp" followed by exactly six letters or digits, in the same folder as
    // the target.
    const std::regex temporary(dir.path().string() + "/\\.tmp[A-Za-z0-9]{6}");
    struct Case {
        Step step;
        const char* file; // the temporary's path, else the folder
        bool moved;       // whether the new bytes are in place all the same
    };
    for (const Case& c :
         {Case{Step::CreateFile, "temporary", false}, Case{Step::WriteFile, "temporary", false},
          Case{Step::FlushFile, "temporary", false}, Case{Step::Move, "temporary", false},
          Case{Step::FlushDirectory, "folder", true}}) {
        SCOPED_TRACE(int(c.step));
        // The step that fails after the move leaves "new" in place, so each round starts by
        // putting the old content back.
        write_file(path, "old");
        FailStep fail(c.step);
        try {
            files::replace(path, "new", wording);
            ADD_FAILURE() << "replaced";
        } catch (const Error& e) {
            // For a step numbered 1 the prefix is "1 Input/output error ", and what follows it in
            // the message is the path alone.
            const std::string prefix = std::to_string(int(c.step)) + " Input/output error ";
            const std::string& told = e.root_cause();
            ASSERT_EQ(told.substr(0, prefix.size()), prefix);
            const std::string file = told.substr(prefix.size());
            // Flushing the directory concerns the folder, so that is the path reported. The
            // earlier steps name the temporary file, whose random ending only a pattern can match.
            if (std::string_view(c.file) == "folder")
                EXPECT_EQ(file, dir.path().string());
            else
                EXPECT_TRUE(std::regex_match(file, temporary)) << file;
            // Only a failure to create the temporary file is wrapped.
            EXPECT_EQ(e.sentence(), c.step == Step::CreateFile ? "Could not create it" : told);
        }
        EXPECT_EQ(read_file(path), c.moved ? "new" : "old");
        // Besides the absence of a temporary file, this shows that a plain replacement leaves no
        // lock file, unlike the vault operations.
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"preferences.json"});
    }
    // Without a wording of its own, the system's sentence alone.
    FailStep fail(Step::WriteFile);
    EXPECT_EQ(error_of([&] { files::replace(path, "new"); }), "Input/output error");
}

// The folder can be read and entered but not written, so a save cannot add its temporary file. The
// vault and its lock file already exist, and opening them needs no new name in the folder.
TEST(Storage, ReadOnlyDirectoryFailsTheSaveCleanly) {
    TempDir dir;
    const fs::path folder = dir.path() / "ro";
    const fs::path path = folder / "user-vault.json";
    quick_store(path);
    const std::string bytes = read_file(path);
    // Root ignores permissions: the save then runs in a child that has given up root.
    const bool root = ::geteuid() == 0;
    if (root) {
        // The child will run as user 65534, who has to pass through the temporary folder to reach
        // the vault. That user is also made the owner of the data folder and both files, or the
        // ownership rules would refuse them first.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
        for (const fs::path& p : {folder, path, lock_file_path(path)})
            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string result = in_child([&] {
        // The order matters: dropping groups and changing the group id need root's privilege,
        // which setuid gives up, so setuid comes last.
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            return std::string("could not drop root");
        Store store = Store::unlock(path, recovery_of(vault_test::sample_vault()));
        store.replace(1, kSecondDocument);
        return std::string("saved");
    });
    // Write permission comes back before the checks, so that the folder's content can be deleted
    // at the end of the test.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(result, "Permission denied");
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"user-vault.json", "user-vault.vault.lock"}));
}

// A restore opens the backup with the secret before it touches the disk, then writes the backup's
// bytes unchanged to a path that must not exist yet.
TEST(Storage, RestoreWritesTheBackupToAFreshPathOnly) {
    TempDir dir;
    const auto& sample = vault_test::sample_vault();
    const fs::path fresh = dir.path() / "new" / "user-vault.json";
    std::string wrong = sample.recovery;
    // Alters the last character so that it is sure to differ: a '0' becomes '1', and anything else
    // becomes '0'.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    EXPECT_EQ(error_of([&] { Store::restore_new(fresh, sample.bytes, UnlockSecret::recovery(wrong)); }),
              "Incorrect secret or damaged vault");
    EXPECT_FALSE(fs::exists(fresh.parent_path())) << "a refused restore touched the disk";

    {
        // Once the new name exists the restore has happened, even if the temporary name stays behind.
        FailStep fail(Step::RemoveTemporary);
        Store restored = quick_store(fresh);
        EXPECT_EQ(restored.revision(), 1u);
    }
    EXPECT_EQ(read_file(fresh), sample.bytes);
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);

    // The backup offered here is a different vault, so the unchanged bytes checked next cannot be
    // the result of a silent rewrite with the same content.
    EXPECT_EQ(error_of([&] { quick_store(fresh, vault_test::quick_vault()); }),
              "Restore destination already exists");
    EXPECT_EQ(read_file(fresh), sample.bytes);

    // A caller that opened the backup itself hands the opened vault over; it must be that backup's.
    const fs::path third = dir.path() / "third" / "user-vault.json";
    const auto other = vault_test::quick_vault();
    // The opened vault is genuine but belongs to the other backup. The mismatch is found before
    // the folder is made, as the missing parent would otherwise exist along with its lock file.
    EXPECT_EQ(error_of([&] {
                  Store::restore_new(third, sample.bytes, crypto::open_recovery(other.bytes, other.recovery));
              }),
              "The backup does not match the opened vault");
    EXPECT_FALSE(fs::exists(third));
    Store handed = Store::restore_new(third, other.bytes, crypto::open_recovery(other.bytes, other.recovery));
    EXPECT_EQ(handed.digest(), sha256(other.bytes));
    EXPECT_EQ(read_file(third), other.bytes);

    const fs::path second = dir.path() / "second" / "user-vault.json";
    {
        // Unlike a save, a restore that fails at the directory flush takes its new file away
        // again, as creation does, so the same path can be tried once more. Only the lock file
        // remains.
        FailStep fail(Step::FlushDirectory);
        EXPECT_EQ(error_of([&] { quick_store(second); }), "Input/output error");
    }
    EXPECT_EQ(entries(second.parent_path()), (std::vector<std::string>{"user-vault.vault.lock"}));
}

namespace {
// The hook receives nothing but the step, so the folder to look in has to reach it through a
// global, set before the hook is installed.
fs::path g_archive_dir;
// Adds a byte to the copy after it has been written and before it is verified. Returning 0 keeps
// the flush itself from failing, so the damage can be noticed only by comparing the copy with the
// vault. The name prefix leaves the vault file alone.
int spoil_the_copy(Step step) {
    if (step == Step::FlushFile)
        for (const auto& e : fs::directory_iterator(g_archive_dir))
            if (e.path().filename().string().starts_with("vault-backup-"))
                std::ofstream(e.path(), std::ios::app) << "x";
    return 0;
}
} // namespace

// Archiving writes a copy, verifies it and only then removes the vault. The test goes through
// these stages in order, and after each failure it checks which of the two files must still be
// there.
TEST(Storage, ArchiveKeepsAVerifiedCopyAndRemovesTheVault) {
    TempDir dir;
    const fs::path path = dir.path() / "user-vault.json";
    quick_store(path);
    const std::string bytes = read_file(path);
    const std::vector<std::string> before = entries(dir.path());

    // Failures before the copy is safe leave no copy; the vault stays.
    const struct {
        Step step;
        const char* expected;
    } failures[] = {
        {Step::CreateFile, "Could not create a backup; your current vault is unchanged"},
        {Step::WriteFile, "Input/output error"},
        {Step::FlushFile, "Input/output error"},
    };
    for (const auto& f : failures) {
        FailStep fail(f.step);
        EXPECT_EQ(error_of([&] { archive_locked(path); }), f.expected);
        EXPECT_EQ(entries(dir.path()), before);
    }
    g_archive_dir = dir.path();
    set_fault_hook(spoil_the_copy);
    EXPECT_EQ(error_of([&] { archive_locked(path); }),
              "Backup verification failed; your current vault is unchanged");
    set_fault_hook(nullptr);
    EXPECT_EQ(entries(dir.path()), before);

    // Failures after the copy is safe keep it.
    {
        FailStep fail(Step::RemoveVault);
        EXPECT_EQ(error_of([&] { archive_locked(path); }),
                  "Backup saved, but the current vault could not be archived");
    }
    // The three entries are the vault, its lock file and the copy that was kept.
    EXPECT_EQ(entries(dir.path()).size(), 3u);
    EXPECT_EQ(read_file(path), bytes);
    // The kept copy is deleted so that the successful archive below starts from the vault and its
    // lock file alone.
    for (const auto& name : entries(dir.path()))
        if (name.starts_with("vault-backup-"))
            fs::remove(dir.path() / name);

    const fs::path copy = archive_locked(path);
    EXPECT_EQ(copy.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(copy.filename().string(), std::regex("vault-backup-[A-Za-z0-9]{6}\\.json")));
    EXPECT_EQ(read_file(copy), bytes);
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_FALSE(fs::exists(path));
    // The lock file outlives the vault it belonged to; only the vault itself is replaced by the
    // copy.
    EXPECT_TRUE(fs::exists(lock_file_path(path)));
    EXPECT_EQ(error_of([&] { archive_locked(path); }), "No such file or directory");
}

TEST(Storage, LocalBlobsForwardToTheOpenVault) {
    TempDir dir;
    Store store = quick_store(dir.path() / "user-vault.json");
    const crypto::LocalBlob blob = store.seal_local_blob("editor-drafts", "draft");
    // With the file gone, the blob can be opened only with what the store holds in memory, so
    // neither sealing nor opening depends on the vault still being on disk.
    fs::remove_all(dir.path() / "user-vault.json");
    EXPECT_EQ(store.open_local_blob("editor-drafts", blob)->view(), "draft");
}

// In each of 200 rounds a child saves without pause until it is killed at a random moment. The
// parent then opens the file and compares its revision with the last one the child reported, which
// would expose a torn file, a lost save or a lock that outlived its holder.
TEST(Storage, KilledSavesLeaveAVaultAtTheRevisionBeforeOrAfter) {
    TempDir dir;
    const fs::path path = dir.path() / "user-vault.json";
    quick_store(path);
    const auto secret = recovery_of(vault_test::sample_vault());
    std::mt19937 random(std::random_device{}());
    std::uint64_t revision = 1;
    for (int round = 0; round < 200; ++round) {
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(done[0]);
            try {
                Store store = Store::unlock(path, secret);
                for (;;) {
                    // The length changes with the revision, from 1000 to 5999 characters; revision
                    // 1 gives 1001. Files of different sizes make a mixture of two saves easier to
                    // notice.
                    store.replace(store.revision(), std::string(1000 + store.revision() % 5000, 'x'));
                    const std::uint64_t saved = store.revision();
                    (void)!::write(done[1], &saved, sizeof saved);
                }
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(done[1]);
        // The delay runs from 0 to 14999 microseconds, so a kill may land before the child's first
        // save or in the middle of a later one.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Starts from the revision of the previous round, which is what the file must still hold,
        // or be one ahead of, when the child dies before reporting anything.
        std::uint64_t reported = revision, saved;
        while (::read(done[0], &saved, sizeof saved) == sizeof saved)
            reported = saved;
        ::close(done[0]);

        Store reopened = Store::unlock(path, secret);
        // A save is reported only after it returns, and the next one starts after the report. With
        // 7 as the last report, the file may hold 7, or 8 if the kill fell between the move and
        // the report, but nothing else.
        ASSERT_TRUE(reopened.revision() == reported || reopened.revision() == reported + 1)
            << "round " << round << ": file at " << reopened.revision() << ", last save " << reported;
        revision = reopened.revision();
    }
    // Temporary files of killed saves never stand in a later save's way, and the next operation under
    // the lock clears them: they do not pile up.
    Store store = Store::unlock(path, secret);
    // Works only if the last killed child left neither a lock nor a file that blocks the save. The
    // entries checked below show that the leftovers are gone too.
    store.replace(revision, "{}");
    EXPECT_EQ(Store::unlock(path, secret).revision(), revision + 1);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"user-vault.json", "user-vault.vault.lock"}));
}

// Clearing must go by name, by kind of file and by whether a writer still holds the file. Each
// entry made here tests one of these, and one save then has to sort them all.
TEST(Storage, OnlyAbandonedTemporaryFilesAreCleared) {
    TempDir dir;
    const fs::path path = dir.path() / "user-vault.json";
    Store store = quick_store(path);
    const fs::path outside = dir.path() / "outside";
    fs::create_directory(outside);
    write_file(outside / "target", "keep");
    // The first two names fit the pattern of ".tmp" and six letters or digits and must go. The
    // others miss it by one point each: five characters, seven, a prefix in front, and a hyphen
    // among the six.
    for (const char* name :
         {".tmpAbC123", ".tmpzzzzzz", ".tmp12345", ".tmp1234567", "x.tmpAbC123", ".tmpAb-123"})
        write_file(dir.path() / name, "left");
    // "Linked", "Folder" and "Queued" have six letters each, so these names do fit the pattern.
    // What keeps them is that they are not regular files, and the link's target must stay
    // untouched as well.
    fs::create_symlink(outside / "target", dir.path() / ".tmpLinked");
    fs::create_directory(dir.path() / ".tmpFolder");
    ASSERT_EQ(::mkfifo((dir.path() / ".tmpQueued").c_str(), 0600), 0);
    // A writer still at work holds its temporary file open and locked.
    write_file(dir.path() / ".tmpInUse0", "live");
    const int live = ::open((dir.path() / ".tmpInUse0").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    // The lock on this descriptor marks the file as in use, though its name and kind would
    // otherwise have it cleared.
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    store.replace(store.revision(), kSecondDocument);

    EXPECT_EQ(entries(dir.path()),
              (std::vector<std::string>{".tmp12345", ".tmp1234567", ".tmpAb-123", ".tmpFolder", ".tmpInUse0",
                                        ".tmpLinked", ".tmpQueued", "outside", "user-vault.json",
                                        "user-vault.vault.lock", "x.tmpAbC123"}));
    EXPECT_EQ(read_file(outside / "target"), "keep");
    ::close(live);
    // Once its writer is gone, the next operation clears it too.
    Store::unlock(path, recovery_of(vault_test::sample_vault()));
    // Unlocking alone was enough to clear it, so the clearing does not wait for a save.
    EXPECT_FALSE(fs::exists(dir.path() / ".tmpInUse0"));
}

// A vault directory another account can change is refused before anything is written in it; a missing one
// is made owner-only with its missing ancestors whatever the umask.
TEST(Storage, TheDirectoryMustBeTheUsersOwnAndClosedToOthers) {
    struct Case {
        mode_t mode;
        bool refused;
    };
    // Write permission for the group or for others is what counts: 0702 is refused for its last
    // digit alone, while 0755 and 0750 let others read or enter and are accepted.
    for (const Case c : {Case{0777, true}, Case{0770, true}, Case{0702, true}, Case{0755, false},
                         Case{0750, false}, Case{0700, false}}) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        const fs::path folder = dir.path() / "app";
        fs::create_directory(folder);
        // The mode is set by chmod because the mode a new folder gets is cut down by the umask.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const std::string error = error_of([&] { quick_store(folder / "user-vault.json"); });
        if (c.refused) {
            EXPECT_EQ(error, "The data folder " + folder.string() +
                                 " can be changed by other users; make it owner-only (chmod 700 " +
                                 folder.string() + ").");
            // Not even a lock file may appear, so the folder has to be checked before the lock is
            // taken.
            EXPECT_TRUE(entries(folder).empty());
        } else {
            EXPECT_EQ(error, "");
        }
        EXPECT_EQ(mode_of(folder), unsigned(c.mode)) << "an existing folder keeps its permissions";
    }

    TempDir dir;
    const fs::path file = dir.path() / "file";
    write_file(file, "x");
    EXPECT_EQ(error_of([&] { quick_store(file / "user-vault.json"); }),
              "The data folder " + file.string() +
                  " is not a folder; move that file away or choose another folder.");

    // With a umask of 0, folders made with default permissions would be open to everyone, so 0700
    // can come only from an explicit mode. The umask belongs to the whole process and is put back
    // right after the store is made.
    const mode_t old_mask = ::umask(0);
    const fs::path deep = dir.path() / "home" / ".local" / "share" / "app";
    quick_store(deep / "user-vault.json");
    ::umask(old_mask);
    // Four levels were missing, from "home" down to "app", and each must be owner-only, not just
    // the last.
    for (const fs::path& made :
         {deep, deep.parent_path(), deep.parent_path().parent_path(), dir.path() / "home"})
        EXPECT_EQ(mode_of(made), 0700u) << made;
}

TEST(Storage, ADirectoryOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir dir;
    const fs::path folder = dir.path() / "app";
    fs::create_directory(folder);
    // With mode 0700 the permissions give no cause for refusal, which leaves the owner as the only
    // reason.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { quick_store(folder / "user-vault.json"); }),
              "The data folder " + folder.string() + " belongs to another user; use a folder of your own.");
    EXPECT_TRUE(entries(folder).empty());
}

// Whoever can change a folder above the data folder can put another folder, or a link to one, in its
// place: such a parent is refused as OpenSSH refuses ~/.ssh's, and so is a link as the data folder itself;
// a sticky folder open to all (as /tmp is) only lets others add entries of their own, and passes.
TEST(Storage, AFolderAboveTheDataFolderMustBeClosedToOthers) {
    struct Case {
        mode_t ancestor_mode;
        bool refused;
    };
    // The first three modes let the group or others write without the sticky bit. 01777 and 01775
    // grant the same write access but have the bit set, and 0755 grants none.
    for (const Case c : {Case{0777, true}, Case{0775, true}, Case{0757, true}, Case{01777, false},
                         Case{01775, false}, Case{0755, false}}) {
        SCOPED_TRACE(c.ancestor_mode);
        TempDir dir;
        const fs::path ancestor = dir.path() / "shared";
        // The open folder is two levels up, with "home" in between, so checking only the direct
        // parent would miss it.
        const fs::path folder = ancestor / "home" / "app";
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(ancestor.c_str(), c.ancestor_mode), 0);
        const std::string error = error_of([&] { quick_store(folder / "user-vault.json"); });
        if (c.refused) {
            EXPECT_EQ(error, "The data folder " + folder.string() + " lies inside " + ancestor.string() +
                                 ", which other users can change; use a folder whose parent folders only you "
                                 "or root can change.");
            EXPECT_TRUE(entries(folder).empty());
        } else {
            EXPECT_EQ(error, "");
        }
    }
}

TEST(Storage, ALinkAsOrAboveTheDataFolderIsRefused) {
    TempDir dir;
    // The folder the link leads to stands in for ~/.ssh: nothing may be written there.
    const fs::path target = dir.path() / "dot-ssh";
    fs::create_directory(target);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    const fs::path link = dir.path() / "app";
    // The target is owner-only and owned by the user, so it would pass as a data folder if it were
    // named directly; being reached through a link is the only objection.
    fs::create_directory_symlink(target, link);
    EXPECT_EQ(error_of([&] { quick_store(link / "user-vault.json"); }),
              "The data folder " + link.string() + " is a link; use the folder itself, or another folder.");
    EXPECT_TRUE(entries(target).empty());

    // A link above the data folder is followed, and the folders it leads through are checked too.
    const fs::path open = dir.path() / "open";
    fs::create_directories(open / "app");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const fs::path via = dir.path() / "via";
    fs::create_directory_symlink(open, via);
    // The sentence names the data folder as the caller wrote it, through "via", but the folder at
    // fault by its real path, "open". The check therefore has to resolve the link and examine
    // where it leads.
    EXPECT_EQ(error_of([&] { quick_store(via / "app" / "user-vault.json"); }),
              "The data folder " + (via / "app").string() + " lies inside " + open.string() +
                  ", which other users can change; use a folder whose parent folders only you or root can "
                  "change.");
    EXPECT_TRUE(entries(open / "app").empty());
}

TEST(Storage, AFolderAboveTheDataFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir dir;
    const fs::path other = dir.path() / "other";
    const fs::path folder = other / "app";
    fs::create_directories(folder);
    // Mode 0755 shuts out everyone but the owner. The owner is another user, however, who could
    // still replace what lies inside, so the folder counts as one that others can change.
    ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { quick_store(folder / "user-vault.json"); }),
              "The data folder " + folder.string() + " lies inside " + other.string() +
                  ", which other users can change; use a folder whose parent folders only you or root can "
                  "change.");
    EXPECT_TRUE(entries(folder).empty());
}
