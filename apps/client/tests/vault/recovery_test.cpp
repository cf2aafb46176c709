// Recovery key files: the key text's outer form, the checked write and read of the ".txt" file, and the two
// commands on a real vault. One vault is created for the whole file; every test opens its own copy with
// the recovery key, which costs no passphrase derivation.

#include "../app_fixture.hpp"
#include "tolvane/app/vault/recovery_export.hpp"
#include "tolvane/app/workspace/recovery_import.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/testing/heap_watch.hpp"
#include "tolvane/vault/storage.hpp"

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::app;
namespace fs = std::filesystem;
namespace heap = tolvane::testing;

namespace {

// Has to differ from the id of the vault that RecoveryCommands creates, because foreign_key() uses
// it as the id of another vault.
const std::string kId(32, 'a');
// Tests also search for these 64 digits in replies and in released heap blocks, so the text must
// be distinctive enough not to turn up there by chance.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 109 characters: 12 for the tag with its colon, 32 for the id, 1 for the second colon and 64 for
// the secret. The id therefore starts at index 12 and the secret at index 45, offsets that tests
// below use as plain numbers.
const std::string kWellFormed = "recovery-v1:" + kId + ":" + kSecret;
const std::string kBom = "\xEF\xBB\xBF";

// The whole context chain of the error `f` throws, outermost first ("" when it succeeds).
template <class F> std::string failure_of(F f) {
    // Just Error is caught. An exception of another type leaves the helper and fails the test
    // instead of being compared as text.
    try {
        f();
    } catch (const Error& e) {
        // The full chain lets a test tell a bare cause from one with context around it:
        // validate_key() gives "Invalid recovery key", while load() puts its own sentence and a
        // colon in front of that.
        return e.full();
    }
    return "";
}

unsigned mode_of(const fs::path& path) {
    // Zero-filled, so that a failed lstat, which does not stop the test, returns mode 0 and not
    // stack garbage.
    struct stat st {};
    // lstat looks at the name itself. With stat, a link left in place of the file would report the
    // mode of its target.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Keeps the set-id and sticky bits as well as the permissions, so a comparison with 0600 also
    // shows that those bits are clear.
    return st.st_mode & 07777;
}

std::string as_json(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

std::string key_args(std::string_view key) {
    return "{\"key\":" + as_json(key) + "}";
}

std::string backup_args(std::string_view backup) {
    return "{\"backup\":" + as_json(backup) + "}";
}

// ---- the outer form of a key text ----

TEST(RecoveryKeyForm, OnlyTheExactTagAndLowercaseHexPartsPass) {
    // Index 12 is the first id digit and the last character belongs to the secret, so these two
    // keys differ from the good one in the case of a single hex letter, one in either part.
    std::string upper_id = kWellFormed;
    upper_id[12] = 'A';
    std::string upper_secret = kWellFormed;
    upper_secret.back() = 'F';
    // The wrong keys stay close to the good one: another version or case in the tag, a lost or
    // extra colon, an id of 33 digits, secrets of 63 and 65. The last ones show that
    // validate_key() trims nothing; dropping white space is the work of recovery_import::load().
    const struct {
        std::string key;
        bool valid;
    } cases[] = {
        {kWellFormed, true},
        {upper_id, false},
        {upper_secret, false},
        {"recovery-v2:" + kId + ":" + kSecret, false},
        {"Recovery-v1:" + kId + ":" + kSecret, false},
        {"recovery-v1:" + kId + kSecret, false},
        {kWellFormed + ":", false},
        {"recovery-v1:" + kId + ":" + kSecret.substr(1), false},
        {"recovery-v1:" + kId + "a:" + kSecret, false},
        {"recovery-v1:" + kId + ":" + kSecret + "0", false},
        {" " + kWellFormed, false},
        {kWellFormed + "\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const std::string failure = failure_of([&] { recovery_export::validate_key(c.key); });
        EXPECT_EQ(failure, c.valid ? "" : "Invalid recovery key") << c.key;
    }
}

// ---- writing the file ----

class RecoverySave : public ::testing::Test {
protected:
    // The hook is set through a free function and not on the fixture, so it would outlive the test
    // that installed it. Resetting it here also covers a test that an ASSERT ended early.
    void TearDown() override { vault::storage::set_fault_hook(nullptr); }

    fs::path at(const std::string& name) { return dir.path() / name; }
    // Returns the error chain, or "" for success, so a table can compare both outcomes as strings.
    std::string save(const fs::path& path, const std::string& key = kWellFormed) {
        return failure_of([&] { recovery_export::save(path, key); });
    }

    test::TempDir dir;
};

TEST_F(RecoverySave, WritesExactlyTheKeyOwnerOnlyUnderAnyCaseOfTxt) {
    // Names that differ in case must be separate files for the listing below to hold, so the test
    // needs a case-sensitive file system.
    for (std::string name : {"key.txt", "KEY.TXT", "k.TxT", "a.b.txt"}) {
        ASSERT_EQ(save(at(name)), "") << name;
        EXPECT_EQ(test::read_file(at(name)), kWellFormed) << name; // no line end
        EXPECT_EQ(mode_of(at(name)), 0600u) << name;
    }
    // The exact listing also shows that no temporary file stays behind after a successful save.
    // Names come in byte order: capitals first, and "k.TxT" before "key.txt" because '.' sorts
    // below 'e'.
    EXPECT_EQ(test::entries(dir.path()),
              (std::vector<std::string>{"KEY.TXT", "a.b.txt", "k.TxT", "key.txt"}));
}

TEST_F(RecoverySave, ReplacesAnExistingRegularFileAndTakesItsModeAway) {
    test::write_file(at("key.txt"), "an older and longer text that must disappear entirely");
    // An explicit chmod makes the old mode 0644 whatever the umask is, so the 0600 found
    // afterwards can come from nothing but the save.
    ASSERT_EQ(::chmod(at("key.txt").c_str(), 0644), 0);
    ASSERT_EQ(save(at("key.txt")), "");
    EXPECT_EQ(test::read_file(at("key.txt")), kWellFormed);
    EXPECT_EQ(mode_of(at("key.txt")), 0600u);
}

TEST_F(RecoverySave, RefusalsLeaveNothingWritten) {
    test::write_file(at("target.txt"), "kept");
    fs::create_symlink(at("target.txt"), at("link.txt"));
    fs::create_directory(at("folder.txt"));
    // In std::filesystem the name ".txt" is all stem and has no extension, which is why it is
    // refused like "key". The two bad parents fail differently: a parent that is a regular file
    // gives the bare system text, while an absent folder gets the advice to choose a writable one.
    const struct {
        fs::path path;
        std::string key;
        std::string failure;
    } cases[] = {
        {at("key.txt"), "recovery-v1:" + kId + ":" + kSecret + "\n", "Invalid recovery key"},
        {at("key.text"), kWellFormed, "Choose a .txt file for your recovery key"},
        {at("key"), kWellFormed, "Choose a .txt file for your recovery key"},
        {at(".txt"), kWellFormed, "Choose a .txt file for your recovery key"},
        {at("key.tx"), kWellFormed, "Choose a .txt file for your recovery key"},
        {"relative/key.txt", kWellFormed, "Choose a .txt file for your recovery key"},
        {at("link.txt"), kWellFormed, "Choose a regular file, not a link or folder"},
        {at("folder.txt"), kWellFormed, "Choose a regular file, not a link or folder"},
        {at("target.txt") / "key.txt", kWellFormed, "Not a directory"},
        {at("missing") / "key.txt", kWellFormed,
         "Could not create the recovery-key file; choose a writable folder: No such file or directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(save(c.path, c.key), c.failure) << c.path;
    // Compared once after all cases, so a file left by any of them would show up, including a
    // temporary one.
    EXPECT_EQ(test::entries(dir.path()), (std::vector<std::string>{"folder.txt", "link.txt", "target.txt"}));
    // The content proves that the save through "link.txt" did not reach the file behind the link.
    EXPECT_EQ(test::read_file(at("target.txt")), "kept");
    EXPECT_TRUE(fs::is_empty(at("folder.txt")));
}

TEST_F(RecoverySave, FailedWriteOrMoveLeavesTheTargetAndNoCopyOfTheKey) {
    using vault::storage::Step;
    // Static so that the hook can read it without a capture, which keeps the lambda convertible to
    // a plain function pointer.
    static Step failing;
    // The steps fail at different depths. When Move fails the new content has already been written
    // in full under another name, so that copy of the key has to be removed, not just abandoned.
    for (Step step : {Step::WriteFile, Step::FlushFile, Step::Move}) {
        test::write_file(at("key.txt"), "kept");
        failing = step;
        // The hook returns an errno value to make a step fail and 0 to let it run. EIO is what
        // appears below as "Input/output error".
        vault::storage::set_fault_hook([](Step s) { return s == failing ? EIO : 0; });
        EXPECT_EQ(save(at("key.txt")), "Input/output error");
        EXPECT_EQ(test::entries(dir.path()),
                  std::vector<std::string>{"key.txt"}); // no ".tmp" file with the key
        EXPECT_EQ(test::read_file(at("key.txt")), "kept");
    }
}

// ---- reading the file ----

class RecoveryLoad : public ::testing::Test {
protected:
    fs::path file(const std::string& name, const std::string& content) {
        const fs::path path = dir.path() / name;
        test::write_file(path, content);
        return path;
    }
    // Puts "error: " before a failure so that one expected string serves for both outcomes. The
    // key is copied into an ordinary string here, so the heap test calls recovery_import::load()
    // directly and does not use this helper.
    static std::string load(const fs::path& path) {
        std::string out;
        std::string failure = failure_of([&] { out = std::string(recovery_import::load(path).view()); });
        return failure.empty() ? out : "error: " + failure;
    }

    test::TempDir dir;
};

TEST_F(RecoveryLoad, WhiteSpaceAndLeadingByteOrderMarksAroundTheKeyAreDropped) {
    // Exactly 4096 bytes, 109 of key and 3987 spaces, which is still accepted; one more space is
    // refused. The limit applies to the file as stored, before any trimming.
    const std::string padded_to_limit = kWellFormed + std::string(4096 - kWellFormed.size(), ' ');
    const std::string invalid =
        "error: This file does not contain a valid recovery key: Invalid recovery key";
    // The accepted and refused cases together fix the order of trimming: white space, then a run
    // of byte order marks, then white space again. With mark, space, mark, key, the second mark is
    // left over and spoils the form. A mark behind the key is not dropped either. Bad UTF-8 has
    // its own message and is not reported as an invalid key.
    const struct {
        std::string content;
        std::string result;
    } cases[] = {
        {kWellFormed, kWellFormed},
        {kBom + kWellFormed + "\n", kWellFormed},
        {"  \t" + kBom + kBom + kWellFormed + "\r\n", kWellFormed},
        {"\xE2\x80\x83\n" + kBom + " " + kWellFormed + "\xC2\xA0", kWellFormed}, // em space, no-break space
        {padded_to_limit, kWellFormed},
        {padded_to_limit + " ", "error: Choose a recovery-key text file under 4 KiB"},
        {kWellFormed + kBom, invalid},
        {kBom + " " + kBom + kWellFormed, invalid},
        {"recovery-v1:" + std::string(32, 'A') + ":" + kSecret, invalid},
        {"", invalid},
        {kWellFormed + "\n" + kWellFormed, invalid},
        {kWellFormed + "\xFF", "error: The recovery file must contain plain UTF-8 text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(load(file("key.txt", c.content)), c.result) << c.content;
}

TEST_F(RecoveryLoad, PathsThatAreNotARegularTxtFileAreRefused) {
    const std::string backup = "error: Choose the recovery-key .txt file, not an encrypted vault backup";
    const std::string kind = "error: Choose a recovery-key text file under 4 KiB";
    // Target of "link.TXT". The line end is there so that the result through the link also shows
    // the trimming.
    const fs::path key = file("key.txt", kWellFormed + "\n");
    fs::create_symlink(key, dir.path() / "link.TXT");
    fs::create_directory(dir.path() / "folder.txt");
    // A regular file that reports size 0 and reads far beyond 4 KiB: like a file that grew after its size.
    fs::create_symlink("/proc/self/smaps", dir.path() / "growing.txt");
    // The name is judged as chosen, not as resolved: "growing.txt" passes although its target has
    // no such ending. Its reported size of 0 passes the size check too, so the limit has to be
    // applied again while reading, and that second check has a message of its own. Names without
    // the ending, and relative paths, get the message about the backup.
    const struct {
        fs::path path;
        std::string result;
    } cases[] = {
        {file("KEY.TXT", kWellFormed), kWellFormed},
        {dir.path() / "link.TXT", kWellFormed}, // links are followed
        {file("user-vault.json", kWellFormed), backup},
        {file("key.text", kWellFormed), backup},
        {file("key", kWellFormed), backup},
        {file(".txt", kWellFormed), backup},
        {"key.txt", backup},
        {dir.path() / "missing.txt", "error: Could not open the recovery file: No such file or directory"},
        {dir.path() / "folder.txt", kind},
        {dir.path() / "growing.txt", "error: Recovery file exceeds 4 KiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(load(c.path), c.result) << c.path;
}

TEST_F(RecoveryLoad, AFifoIsRefusedWithoutWaitingForAWriter) {
    // An ordinary open of a FIFO waits for a writer, which would hold the lifecycle gate for good.
    const fs::path fifo = dir.path() / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs on another thread so that a load that blocks can be noticed and released from here.
    auto loaded = std::async(std::launch::async, [&] { return load(fifo); });
    // The time limit matters only on failure. Without the release below, a blocked open would make
    // get() wait forever and the test run would hang instead of failing.
    if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waited for a writer";
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); // lets the waiting open through
    }
    EXPECT_EQ(loaded.get(), "error: Choose a recovery-key text file under 4 KiB");
}

TEST_F(RecoveryLoad, NoReleasedBufferHoldsTheKey) {
    // The mark and the spaces force the trimming path, where a careless implementation would copy
    // the key into a second buffer.
    const fs::path path = file("key.txt", kBom + "  " + kWellFormed + "\n");
    // Two keys in one file are read in full and then refused, so the error path is watched as
    // well.
    const fs::path bad = file("bad.txt", kWellFormed + "\n" + kWellFormed);
    // Counts blocks that still contain the secret when they are released. kWellFormed and the two
    // paths exist before the watch starts and outlive it, so the test's own strings do not add to
    // the count.
    const int holding = heap::released_blocks_holding({heap::pattern(kSecret)}, [&] {
        {
            // The inner scope destroys the returned key while the watch is still running, so its
            // own buffer is checked too.
            SecretString key = recovery_import::load(path);
            EXPECT_EQ(key.view(), kWellFormed);
        }
        EXPECT_NE(failure_of([&] { recovery_import::load(bad); }), "");
    });
    EXPECT_EQ(holding, 0);
}

// ---- the commands ----

// One vault for the file; each test works on its own copy in its own data directory.
class RecoveryCommands : public ::testing::Test {
protected:
    // Runs once before the first test of this class. The directory and the harness end with this
    // function, so the key and the vault bytes are copied out into static strings.
    static void SetUpTestSuite() {
        test::TempDir made;
        test::Harness h(made.path());
        // Needs a name of its own because the match below refers into this string.
        const std::string created = h.ok("vault_create", R"({"password":"correct horse battery"})");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(created, found, std::regex("recovery-v1:[0-9a-f]{32}:[0-9a-f]{64}")));
        key_ = new std::string(found.str());
        vault_bytes_ = new std::string(test::read_file(made.path() / "user-vault.json"));
    }
    static void TearDownTestSuite() {
        delete key_;
        delete vault_bytes_;
    }

    // A harness on a copy of the suite's vault (or on an empty directory), opened with the key when asked.
    void start(bool with_vault = true, bool open = true) {
        // The file is put in place before the harness is built, so the application starts on a
        // directory that already holds its vault. Without a vault, the `open` argument has no
        // effect.
        if (with_vault)
            test::write_file(vault_file(), *vault_bytes_);
        harness.emplace(data.path(), recorded.options());
        if (with_vault && open)
            h().ok("vault_unlock", test::unlock_args(key(), true));
        // Throws away the session calls recorded so far, so that sessions() later reports what the
        // test itself caused.
        recorded.connections->take();
    }

    static const std::string& key() { return *key_; }
    // Well-formed keys that do not open the suite's vault: another vault's id, or the right id with
    // another secret.
    static std::string foreign_key() { return "recovery-v1:" + kId + ":" + kSecret; }
    // Keeps the first 45 characters, that is tag, id and both colons (12 + 32 + 1), and replaces
    // the 64 digits of the secret.
    static std::string wrong_secret_key() { return key().substr(0, 45) + kSecret; }

    test::Harness& h() { return *harness; }
    test::RecordingApp& app() { return h().app(); }
    fs::path vault_file() { return data.path() / "user-vault.json"; }
    fs::path place(const std::string& name) { return files.path() / name; }
    // Always writes the same "key.txt", so a later call replaces the earlier content. The case
    // tables call it inside their scripts for that reason: building all the files up front would
    // leave just the last one.
    fs::path key_file(const std::string& content) {
        test::write_file(place("key.txt"), content);
        return place("key.txt");
    }
    // Reading also empties the record; a second call returns what was added since the first.
    std::vector<std::string> sessions() { return recorded.connections->take(); }

    test::TempDir data;
    test::TempDir files;
    test::Recorded recorded;
    // Declared last and therefore destroyed first, before the directories and the recorder whose
    // options it was built with. Optional because start() has to prepare the data directory before
    // it can be constructed.
    std::optional<test::Harness> harness;

    static std::string* key_;
    static std::string* vault_bytes_;
};

std::string* RecoveryCommands::key_ = nullptr;
std::string* RecoveryCommands::vault_bytes_ = nullptr;

TEST_F(RecoveryCommands, SavedKeyFileOpensTheVaultAgainWithTheSameDocument) {
    start();
    const std::string before = h().ok("vault_snapshot");
    // The reply to the dialog is set before the command runs, since the command asks for the path
    // while it is being carried out.
    app().answer(place("Recovery.TXT"));
    EXPECT_EQ(h().ok("vault_save_recovery_key", key_args(key())), as_json(place("Recovery.TXT").native()));
    EXPECT_EQ(test::read_file(place("Recovery.TXT")), key());
    EXPECT_EQ(test::read_file(place("Recovery.TXT")).size(), 109u);
    EXPECT_EQ(mode_of(place("Recovery.TXT")), 0600u);

    h().ok("vault_lock");
    app().answer(place("Recovery.TXT"));
    // With no backup in the arguments the command opens the vault already in place, and its reply
    // is the same document that vault_snapshot returns.
    EXPECT_EQ(h().ok("vault_use_recovery_file", "{}"), before);
    EXPECT_EQ(h().ok("vault_snapshot"), before);
    EXPECT_EQ(test::read_file(vault_file()), *vault_bytes_); // opening wrote nothing
    auto calls = sessions();
    // Opening the existing vault must leave sessions alone. Restoring a backup does close them, as
    // a later test checks.
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "close_all") == calls.end());

    const auto requests = app().dialog_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].title, "Save recovery key");
    EXPECT_EQ(requests[0].file_name, "brindmark-recovery-key.txt");
    ASSERT_EQ(requests[0].filters.size(), 1u);
    EXPECT_EQ(requests[0].filters[0].name, "Text file");
    EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"txt"});
    EXPECT_EQ(requests[1].title, "Choose recovery file");
    EXPECT_EQ(requests[1].file_name, "");
    ASSERT_EQ(requests[1].filters.size(), 1u);
    EXPECT_EQ(requests[1].filters[0].name, "Recovery key text file");
    EXPECT_EQ(requests[1].filters[0].extensions, std::vector<std::string>{"txt"});
}

TEST_F(RecoveryCommands, SaveRefusalsWriteNothing) {
    start();
    // The link dangles on purpose: a save that followed it would create "elsewhere.txt", which the
    // last check of this test looks for.
    fs::create_symlink(place("elsewhere.txt"), place("link.txt"));
    // A cancelled dialog is a success with the reply null, not an error. An empty path stands
    // apart from that and is refused. When the dialog itself throws, the reply carries the
    // command's own sentence and not the inner "no display".
    const struct {
        std::function<void()> script;
        std::string key;
        std::string reply;
    } cases[] = {
        {[this] { app().answer(std::nullopt); }, key(), "null"},
        {[this] { app().answer_with([]() -> std::optional<fs::path> { throw Error("no display"); }); }, key(),
         "The Save dialog could not be opened"},
        {[this] { app().answer(fs::path()); }, key(), "Choose a local file location for the recovery key"},
        {[this] { app().answer(place("key.txt")); }, foreign_key(),
         "This recovery key does not unlock the current vault"},
        {[this] { app().answer(place("key.txt")); }, wrong_secret_key(),
         "This recovery key does not unlock the current vault"},
        {[this] { app().answer(place("key.text")); }, key(), "Choose a .txt file for your recovery key"},
        {[this] { app().answer(place("link.txt")); }, key(), "Choose a regular file, not a link or folder"},
    };
    for (const auto& c : cases) {
        c.script();
        // call() is used because the table mixes a success with errors; text() gives the reply or
        // the message.
        auto outcome = h().call("vault_save_recovery_key", key_args(c.key));
        EXPECT_EQ(outcome.text(), c.reply);
        // foreign_key() and wrong_secret_key() both end in kSecret, so this shows that a refused
        // key is not repeated in the message.
        EXPECT_EQ(outcome.text().find(kSecret), std::string_view::npos);
    }
    EXPECT_EQ(test::entries(files.path()), std::vector<std::string>{"link.txt"});
    EXPECT_FALSE(fs::exists(place("elsewhere.txt")));
}

TEST_F(RecoveryCommands, SaveAsksFirstThenNeedsAnOpenVaultWhoseFileIsUnchanged) {
    start(true, false);
    app().answer(place("key.txt"));
    EXPECT_EQ(h().err("vault_save_recovery_key", key_args(key())),
              "Unlock your vault before saving its recovery key");
    // One recorded request proves that the dialog came before the check for an open vault.
    EXPECT_EQ(app().dialog_requests().size(), 1u);

    h().ok("vault_unlock", test::unlock_args(key(), true));
    // A single space after the document is enough to count as a change, even though the JSON means
    // the same.
    test::write_file(vault_file(), *vault_bytes_ + " "); // changed behind the application's back
    app().answer(place("key.txt"));
    EXPECT_EQ(h().err("vault_save_recovery_key", key_args(key())),
              "Vault changed; unlock again before backup");
    EXPECT_TRUE(fs::is_empty(files.path()));
}

TEST_F(RecoveryCommands, UseRefusalsLeaveTheVaultAsItWas) {
    start(true, false);
    // Commands answer with the outermost message alone. The upper-case id therefore gives no ":
    // Invalid recovery key" at the end, unlike the full chain seen in the RecoveryLoad tests.
    const struct {
        std::function<void()> script;
        std::string reply;
    } cases[] = {
        {[this] { app().answer(std::nullopt); }, "null"},
        {[this] { app().answer_with([]() -> std::optional<fs::path> { throw Error("no display"); }); },
         "The file chooser could not be opened"},
        {[this] { app().answer(fs::path()); }, "Choose a local recovery file"},
        {[this] { app().answer(key_file("recovery-v1:" + std::string(32, 'A') + ":" + kSecret)); },
         "This file does not contain a valid recovery key"},
        {[this] { app().answer(key_file(std::string(5000, ' '))); },
         "Choose a recovery-key text file under 4 KiB"},
        {[this] { app().answer(key_file(foreign_key())); }, "Recovery key belongs to another vault"},
        {[this] { app().answer(vault_file()); },
         "Choose the recovery-key .txt file, not an encrypted vault backup"},
    };
    for (const auto& c : cases) {
        c.script();
        // A null backup means the same as none: the command tries to open the vault in place.
        EXPECT_EQ(h().call("vault_use_recovery_file", R"({"backup":null})").text(), c.reply);
        // Asked after each refusal, so a case that unlocked or removed the vault is caught at once
        // and cannot distort the next one.
        EXPECT_EQ(h().ok("startup_status"),
                  R"({"vaultExists":true,"locked":true,"fixtureMode":false,"fixtureKind":null})");
    }
    EXPECT_TRUE(sessions().empty());

    app().answer(key_file(key()));
    h().ok("vault_use_recovery_file");
    app().answer(key_file(key()));
    EXPECT_EQ(h().err("vault_use_recovery_file"), "Vault is already unlocked");
}

TEST_F(RecoveryCommands, ALockWhileTheDialogIsShownRefusesWithoutClosingSessions) {
    start(true, false);
    const fs::path path = key_file(key());
    // The lock runs inside the dialog's answer, while the recovery command is still waiting. Both
    // must be able to proceed, so the command cannot block other commands during the dialog. The
    // vault is already locked here, and still the extra vault_lock counts as a change.
    app().answer_with([this, path]() -> std::optional<fs::path> {
        h().ok("vault_lock");
        return path;
    });
    const std::string backup = *vault_bytes_;
    // A backup is passed because that is the path that closes sessions. The refusal has to come
    // before that step, so that an outdated choice costs the user no connections.
    EXPECT_EQ(h().err("vault_use_recovery_file", backup_args(backup)),
              "The vault changed. Choose your recovery file again.");
    auto calls = sessions();
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "close_all") == calls.end());
    EXPECT_EQ(test::read_file(vault_file()), *vault_bytes_);

    // The next attempt, with nothing locked meanwhile, goes through.
    app().answer(path);
    h().ok("vault_use_recovery_file", "{}");
}

TEST_F(RecoveryCommands, BackupIsRestoredWithTheKeyFileIntoAFreshLocationAfterClosingSessions) {
    // No vault file at all, the fresh location that a restore requires.
    start(false);
    app().answer(key_file(" " + kBom + key() + "\n"));
    const std::string snapshot = h().ok("vault_use_recovery_file", backup_args(*vault_bytes_));
    EXPECT_NE(snapshot.find(R"("revision":1)"), std::string::npos);
    EXPECT_EQ(sessions().front(), "close_all");
    // The backup is stored byte for byte, not encrypted anew or reformatted.
    EXPECT_EQ(test::read_file(vault_file()), *vault_bytes_);
    EXPECT_EQ(mode_of(vault_file()), 0600u);

    // A bad key file after the sessions were closed: they stay closed, the vault stays as it is.
    h().ok("vault_lock");
    // Empties the record, so that the comparison below sees nothing but the next attempt.
    sessions();
    app().answer(key_file(kWellFormed + "\xFF"));
    EXPECT_EQ(h().err("vault_use_recovery_file", backup_args(*vault_bytes_)),
              "The recovery file must contain plain UTF-8 text");
    // Shows the order inside a restore: sessions are closed first and the key file is read
    // afterwards, so a bad file does not prevent the closing.
    EXPECT_EQ(sessions(), std::vector<std::string>{"close_all"});
    app().answer(key_file(key()));
    // With a good key the attempt gets past the file and is stopped by the vault that the first
    // restore put there. An existing vault is not overwritten.
    EXPECT_EQ(h().err("vault_use_recovery_file", backup_args(*vault_bytes_)),
              "Restore requires a fresh vault location");
}

TEST_F(RecoveryCommands, NeitherCommandLeavesTheKeyInAReleasedBuffer) {
    start();
    // Built before the watch starts, since this argument string contains the key and releasing it
    // inside would be counted.
    const std::string save = key_args(key());
    const fs::path path = place("key.txt");
    // The pattern is the secret of the real vault, from index 45 on, and not kSecret, which this
    // test does not use.
    const int holding = heap::released_blocks_holding({heap::pattern(key().substr(45))}, [&] {
        app().answer(path);
        EXPECT_EQ(h().call("vault_save_recovery_key", save).text(), as_json(path.native()));
        // Locking lies inside the watched span, so buffers given up by it are examined along with
        // those of the two commands.
        h().ok("vault_lock");
        app().answer(path);
        EXPECT_TRUE(h().call("vault_use_recovery_file", "{}").ok());
    });
    EXPECT_EQ(holding, 0);
}

} // namespace
