// Text files, the atomic save, file management and transfers against the sftp-server of the sshd fixture,
// in a scratch directory owned by the test user.
#include "files/revision.hpp"
#include "files/text_rules.hpp"
#include "support/harness.hpp"
#include "support/turn_stream.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::connection_core;
using namespace tolvane::connection_core::testing;
namespace fs = std::filesystem;

namespace {

// Tests name their SFTP access `files`.
constexpr std::size_t kText = connection_core::files::kMaxText;
constexpr std::size_t kTransfer = connection_core::files::kTransferLimit;

// Returns the command's standard output. If the pipe cannot be opened it returns a text that
// matches no revision, so the caller's comparison fails with a readable reason.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "(popen failed)";
    char buf[4096];
    // fread gives 0 at the end of the output or on an error, and both end the loop.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
        out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// The revision as the server's own file status gives it, computed apart from our code.
std::string python_revision(const std::string& path) {
    // The digest covers the path's length as eight big-endian bytes, the path, the content and
    // then size, owner, group, mode and modification time in whole seconds. The length keeps path
    // and content apart: without it "/a" holding "bc" and "/ab" holding "c" would feed the same
    // bytes at that point.
    const char* script = R"PY(
import hashlib, os, sys
p = os.fsencode(sys.argv[1]); st = os.stat(p); d = open(p, "rb").read()
s = f"Some({st.st_size}):Some({st.st_uid}):Some({st.st_gid}):Some({st.st_mode}):Some({st.st_mtime_ns // 10**9})"
print(hashlib.sha256(len(p).to_bytes(8, "big") + p + d + s.encode()).hexdigest(), end="")
)PY";
    // The script lives in a folder of this run's own (mkdtemp, readable by us alone) and goes with it: a
    // name in /tmp that others could guess would let them put their script there first.
    const tolvane::testing::TempDir scratch("revision-");
    const fs::path file = scratch.path() / "revision.py";
    std::ofstream out(file);
    out << script;
    // Closed before Python starts, so that the buffered text has reached the file; a failed write
    // or close shows in the stream state tested next.
    out.close();
    if (!out)
        return "(could not write " + file.string() + ")";
    // The result is complete before scratch goes out of scope and takes the script with it.
    return run_command("python3 '" + file.string() + "' '" + path + "'");
}

// Random content has no repeating pattern, so a block that is lost, doubled or swapped shows in a
// comparison.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    tolvane::fill_random({reinterpret_cast<unsigned char*>(out.data()), out.size()});
    return out;
}

} // namespace

// Gives each test a connected session and a folder of its own on the server's disk. Tests prepare
// and inspect files there directly and act on them through SFTP, so the two views check each
// other. Giving files to the test user needs root, unless the tests already run as that user.
class IntegrationEditing : public ConnectedTest {
protected:
    void SetUp() override {
        ConnectedTest::SetUp();
        // Without a session there is nothing to prepare, and the members keep their empty
        // defaults.
        if (!session)
            return;
        auto* user = ::getpwnam(env("SSHD_USER").c_str());
        ASSERT_NE(user, nullptr);
        uid = user->pw_uid;
        gid = user->pw_gid;
        made = std::make_unique<tolvane::testing::TempDir>("edit-", env("SSHD_DIR"));
        dir = made->path().string();
        // The folder starts out as ours and private, so the test user must own it before the
        // server can create or rename files in it.
        ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
        ::chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        // The connection goes first, so the folder is not removed while a request may still be
        // working in it. The reset does nothing when SetUp returned early.
        ConnectedTest::TearDown();
        made.reset();
    }

    std::shared_ptr<files::RemoteFiles> sftp() { return runner.run(files::session_files(session)); }

    // A file of the test user's with `mode`.
    std::string put(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
        auto path = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before its owner and mode are set.
        std::ofstream(path, std::ios::binary) << bytes;
        // The owner has to be set before the mode: on Linux chown clears the set-user-ID bit of an
        // executable file, and a mode such as 04755 would lose it.
        EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    static std::string contents(const std::string& path) { return read_file(path); }
    static mode_t mode_of(const std::string& path) {
        // lstat reports a link as a link. The value includes the file type, so a regular file with
        // mode 0640 gives 0100640, and a failed call leaves 0, which no test expects.
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode;
    }
    // Lists staging files directly inside dir, not in its subfolders. It should be empty after a
    // refused save as much as after a good one.
    std::vector<std::string> staging_files() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(".ssh-client-edit-", 0) == 0)
                out.push_back(e.path());
        return out;
    }
    // Supplies the runner to the harness function of the same name. An operation that succeeds
    // gives "(no error)" here and not an empty string.
    template <class T> std::string error_of(boost::asio::awaitable<T> op) {
        return tolvane::connection_core::testing::error_of(runner, std::move(op));
    }

    std::unique_ptr<tolvane::testing::TempDir> made;
    std::string dir;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(IntegrationEditing, ReadGivesTheRevisionTheServersFileStatusGivesAndASaveKeepsModeAndOwner) {
    // 0640 differs from the helper's default 0644 and from the 0600 of a new file, so a mode that
    // was not carried over would show.
    auto path = put("t.txt", "hello\n", 0640);
    auto files = sftp();
    auto read = runner.run(files->read_text(path));
    // The read returns the path as the server resolves it, and the saves below use that path and
    // not the one that was asked for.
    EXPECT_EQ(read.path, fs::canonical(path).string());
    EXPECT_EQ(read.text, "hello\n");
    EXPECT_EQ(read.revision, python_revision(read.path));

    // The save renames a staging file over the old one, so mode and owner survive only if they are
    // copied to it first.
    auto saved = runner.run(files->save_text(read.path, "bye\n", read.revision));
    EXPECT_EQ(contents(path), "bye\n");
    EXPECT_EQ(mode_of(path), 0100640u);
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_TRUE(staging_files().empty());
    // The save returns the revision of the file it left behind, so an editor can save again
    // without a new read.
    EXPECT_EQ(saved.revision, python_revision(read.path));
    EXPECT_EQ(runner.run(files->read_text(path)).revision, saved.revision);

    // The editor's old revision no longer names the file.
    EXPECT_EQ(error_of(files->save_text(read.path, "stale\n", read.revision)),
              "Save conflict: remote file changed; reload before saving");
    EXPECT_EQ(contents(path), "bye\n");

    // Changed on the server after the read.
    auto fresh = runner.run(files->read_text(path));
    // Done directly on the disk, behind the client's back; the new size and content no longer fit
    // fresh.revision.
    std::ofstream(path, std::ios::app) << "x\n";
    EXPECT_EQ(error_of(files->save_text(read.path, "mine\n", fresh.revision)),
              "Save conflict: remote file changed; reload before saving");
    EXPECT_EQ(contents(path), "bye\nx\n");
    EXPECT_TRUE(staging_files().empty());
    // A refused save must leave the SFTP access usable.
    EXPECT_FALSE(files->is_closed());
}

// A file deleted on the server while open is saved again as a new owner-only file at its path, with the
// revision a read gives; one that reappeared there meanwhile is kept, and so is a path whose folder went.
TEST_F(IntegrationEditing, AFileDeletedWhileOpenIsCreatedAgainUnlessOneReappeared) {
    // Passed in place of a revision, this says that the caller expects no file at the path.
    const std::string absent(files::kAbsentRevision);
    auto path = put("gone.txt", "first\n");
    auto files = sftp();
    auto read = runner.run(files->read_text(path));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(error_of(files->read_text(read.path)), "No such file: No such file");
    // An ordinary revision never creates a file: if the file has gone, the save is refused and the
    // caller has to ask for creation explicitly.
    EXPECT_EQ(error_of(files->save_text(read.path, "mine\n", read.revision)), "No such file: No such file");

    auto saved = runner.run(files->save_text(read.path, "mine\n", absent));
    EXPECT_EQ(contents(path), "mine\n");
    // The old file had 0644, but its mode went with it, so the new one is readable and writable by
    // its owner alone.
    EXPECT_EQ(mode_of(path), 0100600u);
    EXPECT_EQ(saved.path, read.path);
    EXPECT_EQ(saved.text, "mine\n");
    EXPECT_EQ(saved.revision, runner.run(files->read_text(path)).revision);
    EXPECT_TRUE(staging_files().empty());

    // Someone else's file now stands there: the absent revision no longer describes the path.
    EXPECT_EQ(error_of(files->save_text(read.path, "again\n", absent)),
              "Save conflict: a file appeared at this path on the server; reload before saving");
    EXPECT_EQ(contents(path), "mine\n");

    // The folder "missing" below it is not created, since a save makes the file but not its
    // parents.
    fs::create_directory(dir + "/sub");
    EXPECT_EQ(error_of(files->save_text(dir + "/sub/missing/x.txt", "x", absent)),
              "No such file: No such file");
    EXPECT_TRUE(staging_files().empty());
    EXPECT_FALSE(files->is_closed());
}

TEST_F(IntegrationEditing, SavesOfEmptyTextAndOfASetUserIdFileAndAnUppercaseRevision) {
    auto path = put("suid.txt", "abc", 04755);
    auto files = sftp();
    auto read = runner.run(files->read_text(path));
    // Well formed but not equal as text: the save compares revisions with regard to case, although
    // the form check accepts uppercase digits.
    auto upper = read.revision;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A digest without any letter is the same in uppercase, and the save would then rightly
    // succeed.
    if (upper != read.revision) {
        EXPECT_EQ(error_of(files->save_text(read.path, "", upper)),
                  "Save conflict: remote file changed; reload before saving");
    }
    auto saved = runner.run(files->save_text(read.path, "", read.revision));
    EXPECT_EQ(contents(path), "");
    // The set-user-ID bit survives the save, unlike in duplicate, which drops it.
    EXPECT_EQ(mode_of(path), 0104755u);
    EXPECT_EQ(saved.revision, python_revision(read.path));
    EXPECT_TRUE(staging_files().empty());
}

TEST_F(IntegrationEditing, ALargeSaveGoesInSeveralWritesAndReadsBackTheSame) {
    auto path = put("big.txt", "x");
    auto files = sftp();
    auto read = runner.run(files->read_text(path));
    std::string text;
    // Each line carries its own offset, so swapped writes would show. A line has at most 28
    // characters, so the last one, added below kText - 100, cannot push the text over the limit.
    while (text.size() < kText - 100)
        text += "line of text number " + std::to_string(text.size()) + "\n";
    // sent() is a running total for this SFTP access, so the count for one operation is a
    // difference.
    auto writes = files->raw().sent(sftp::PacketType::write);
    auto saved = runner.run(files->save_text(read.path, text, read.revision));
    // Size divided by 32768 and rounded up: about 1048500 bytes make 32 writes, the last one not
    // quite full.
    EXPECT_EQ(files->raw().sent(sftp::PacketType::write) - writes, (text.size() + 32767) / 32768);
    EXPECT_EQ(contents(path), text);
    EXPECT_EQ(runner.run(files->read_text(path)).revision, saved.revision);
}

TEST_F(IntegrationEditing, ReadsRefuseLinksBinaryAndOversizedFilesAndResolveLinkedParents) {
    auto path = put("plain.txt", "text\n");
    // The target is relative and resolves inside dir.
    fs::create_symlink("plain.txt", dir + "/link.txt");
    fs::create_directory(dir + "/sub");
    ASSERT_EQ(::chown((dir + "/sub").c_str(), uid, gid), 0);
    put("sub/inner.txt", "inner\n");
    fs::create_directory_symlink("sub", dir + "/sublink");
    // The explicit length keeps the NUL and the b after it, which a plain literal would lose.
    put("binary.bin", std::string("a\0b", 3));
    // E9 would begin a three-byte character in UTF-8, but the text ends there.
    put("latin1.txt", "caf\xe9");
    put("exact.txt", std::string(kText, 'a'));
    put("over.txt", std::string(kText + 1, 'a'));
    auto files = sftp();
    // The outcome is either the error or "path " and the resolved path. A link is refused as the
    // last part of a path but followed among its parents, so sublink/inner.txt opens and is
    // reported under /sub.
    struct Case {
        std::string path, outcome;
    } cases[] = {
        {dir + "/link.txt", "Text editing requires a regular file; symlinks are not supported"},
        {dir + "/sub", "Text editing requires a regular file; symlinks are not supported"},
        {dir + "/binary.bin", "Binary files cannot be opened in the text editor"},
        {dir + "/latin1.txt", "File is not valid UTF-8 text"},
        {dir + "/over.txt", "Text editor limit is 1 MiB"},
        {dir + "/missing.txt", "No such file: No such file"},
        {dir + "/sublink/inner.txt", "path " + fs::canonical(dir).string() + "/sub/inner.txt"},
        {dir + "/exact.txt", "path " + fs::canonical(dir).string() + "/exact.txt"},
        {std::string("a\0b", 3), "Invalid remote path"},
    };
    // Links, the folder and the oversized file are turned away by their file status, so they add
    // no READ to this count.
    auto reads = files->raw().sent(sftp::PacketType::read);
    for (const auto& c : cases) {
        std::string got;
        try {
            got = "path " + runner.run(files->read_text(c.path)).path;
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.outcome) << c.path;
    }
    // Only the two readable files and the two refused by their content were read: 32 + 1 + 1 + 1 pages
    // each with their end-of-file answer.
    EXPECT_EQ(files->raw().sent(sftp::PacketType::read) - reads, 2u + 2u + 2u + 33u);
    EXPECT_FALSE(files->is_closed());
    (void)path;
}

TEST_F(IntegrationEditing, SaveRefusalsBeforeAnyRequest) {
    auto path = put("r.txt", "r\n");
    auto files = sftp();
    auto read = runner.run(files->read_text(path));
    // An unchanged count after the four refusals shows that they were decided from the arguments
    // alone, without asking about the file.
    auto lstats = files->raw().sent(sftp::PacketType::lstat);
    EXPECT_EQ(error_of(files->save_text("", "x", read.revision)), "Invalid remote path");
    EXPECT_EQ(error_of(files->save_text(read.path, "\f", read.revision)),
              "Binary files cannot be opened in the text editor");
    EXPECT_EQ(error_of(files->save_text("r.txt", "x", read.revision)),
              "Save requires the editor's absolute remote path");
    // One digit short, so the form of the revision is refused before it is compared with the file.
    EXPECT_EQ(error_of(files->save_text(read.path, "x", read.revision.substr(1))), "Invalid file revision");
    EXPECT_EQ(files->raw().sent(sftp::PacketType::lstat), lstats);
    // A path the server resolves elsewhere is not the editor's file.
    EXPECT_EQ(error_of(files->save_text(dir + "/./r.txt", "x", read.revision)),
              "Remote path changed; reopen the file before saving");
    EXPECT_EQ(contents(path), "r\n");
}

TEST_F(IntegrationEditing, SixteenMebibytesDownloadExactlyAndOneByteMoreIsRefusedAtTheFirstLstat) {
    auto bytes = random_bytes(kTransfer);
    auto path = put("16m.bin", bytes);
    put("over.bin", bytes + "!");
    auto files = sftp();
    auto got = runner.run(files->download(path));
    // Compared inside EXPECT_TRUE, so that a mismatch does not print 16 MiB of binary data.
    EXPECT_TRUE(std::string(got.begin(), got.end()) == bytes);
    // If this count stays the same, the size was refused from the LSTAT answer and the large file
    // was never opened.
    auto opens = files->raw().sent(sftp::PacketType::open);
    EXPECT_EQ(error_of(files->download(dir + "/over.bin")), "File exceeds this operation's download limit");
    EXPECT_EQ(files->raw().sent(sftp::PacketType::open), opens);
    EXPECT_EQ(error_of(files->download_limited(path, 0)), "Invalid download limit");
    // Both arguments are bad, and the limit is reported: it is checked before the path.
    EXPECT_EQ(error_of(files->download_limited("", kTransfer + 1)), "Invalid download limit");
    // A caller's smaller limit applies in the same way, here 10 bytes against a file of 16 MiB.
    EXPECT_EQ(error_of(files->download_limited(path, 10)), "File exceeds this operation's download limit");
    fs::create_symlink("16m.bin", dir + "/link.bin");
    EXPECT_EQ(error_of(files->download(dir + "/link.bin")),
              "Transfer requires a regular file; symlinks are not supported");
    EXPECT_FALSE(files->is_closed());
}

TEST_F(IntegrationEditing, ADownloadTellsItsSinkTheContentInOrderAndARefusedOneTellsNothing) {
    // Five bytes short of the limit, so the length is no multiple of 32768 and the last block is a
    // partial one.
    auto bytes = random_bytes(kTransfer - 5);
    auto path = put("sink.bin", bytes);
    put("over.bin", random_bytes(kTransfer + 1));
    auto files = sftp();
    std::string told;
    // Runs are joined in the order of the calls, so equality with the file also rules out gaps,
    // repeats and runs told out of order.
    files::ContentSink sink = [&](std::span<const unsigned char> run) {
        told.append(run.begin(), run.end());
    };
    auto got = runner.run(files->download(path, sink));
    EXPECT_TRUE(std::string(got.begin(), got.end()) == bytes);
    EXPECT_TRUE(told == bytes);
    // Emptied so that a single byte told by the refused download would show.
    told.clear();
    EXPECT_EQ(error_of(files->download(dir + "/over.bin", sink)),
              "File exceeds this operation's download limit");
    EXPECT_TRUE(told.empty());
}

TEST_F(IntegrationEditing, UploadsAreNewOwnerOnlyFilesAndNeverReplaceAnExistingOne) {
    auto files = sftp();
    auto bytes = random_bytes(kTransfer);
    std::vector<unsigned char> data(bytes.begin(), bytes.end());
    runner.run(files->upload_new(dir + "/up.bin", data));
    EXPECT_EQ(contents(dir + "/up.bin"), bytes);
    EXPECT_EQ(mode_of(dir + "/up.bin"), 0100600u);

    auto opens = files->raw().sent(sftp::PacketType::open);
    // One byte over the limit now, and data keeps that size for both refusals below.
    data.push_back(0);
    EXPECT_EQ(error_of(files->upload_new(dir + "/up2.bin", data)), "Transfer limit is 16 MiB");
    // The data is still too long, yet the path is reported, so the path is checked first.
    EXPECT_EQ(error_of(files->upload_new("", data)), "Invalid remote path");
    EXPECT_EQ(files->raw().sent(sftp::PacketType::open), opens);

    auto existing = put("existing.txt", "keep me");
    // Only the start is compared, because the text after "Failure: " comes from the server. SFTP
    // version 3 has no status of its own for a file that already exists.
    auto refusal = error_of(files->upload_new(existing, {'n', 'e', 'w'}));
    EXPECT_EQ(refusal.rfind("Failure: ", 0), 0u) << refusal;
    EXPECT_EQ(contents(existing), "keep me");

    // "file_create": an empty owner-only file.
    runner.run(files->upload_new(dir + "/new.txt", {}));
    EXPECT_EQ(contents(dir + "/new.txt"), "");
    EXPECT_EQ(mode_of(dir + "/new.txt"), 0100600u);
    EXPECT_FALSE(files->is_closed());
}

TEST_F(IntegrationEditing, DuplicateCopiesThePermissionBitsWithoutSetIdAndRefusesAnExistingTarget) {
    // The set-user-ID bit on the source must be missing from the copy, which gets 0755 and the
    // content.
    auto source = put("tool", "#!/bin/sh\n", 04755);
    auto files = sftp();
    runner.run(files->duplicate(source, dir + "/tool-copy"));
    EXPECT_EQ(contents(dir + "/tool-copy"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(dir + "/tool-copy"), 0100755u);
    auto other = put("other", "other");
    auto refusal = error_of(files->duplicate(source, other));
    EXPECT_EQ(refusal.rfind("Failure: ", 0), 0u) << refusal;
    EXPECT_EQ(contents(other), "other");
    // The source must come through both calls unchanged, the refused one included.
    EXPECT_EQ(contents(source), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(source), 0104755u);
}

TEST_F(IntegrationEditing, CreateMkdirRenameRemoveAndTheServersRefusals) {
    auto files = sftp();
    runner.run(files->mkdir(dir + "/d"));
    EXPECT_TRUE(fs::is_directory(dir + "/d"));
    // With f inside, the folder is not empty and the server refuses to remove it.
    runner.run(files->upload_new(dir + "/d/f", {'x'}));
    EXPECT_EQ(error_of(files->remove(dir + "/d", true)).rfind("Failure: ", 0), 0u);
    EXPECT_EQ(error_of(files->mkdir(dir + "/d")).rfind("Failure: ", 0), 0u);
    // Moves the file out of d, which also leaves the folder empty for its removal further down.
    runner.run(files->rename(dir + "/d/f", dir + "/g"));
    EXPECT_EQ(contents(dir + "/g"), "x");
    // The source has already moved away, so the same rename cannot be done twice.
    EXPECT_EQ(error_of(files->rename(dir + "/d/f", dir + "/h")), "No such file: No such file");
    // The target path is checked as well as the source.
    EXPECT_EQ(error_of(files->rename(dir + "/g", "")), "Invalid remote path");
    // A file named as a directory: the server's own refusal.
    EXPECT_NE(error_of(files->remove(dir + "/g", true)), "(no error)");
    EXPECT_TRUE(fs::exists(dir + "/g"));
    runner.run(files->remove(dir + "/g", false));
    runner.run(files->remove(dir + "/d", true));
    EXPECT_FALSE(fs::exists(dir + "/d"));
    EXPECT_EQ(error_of(files->remove(dir + "/g", false)), "No such file: No such file");
    // The second argument of remove() chooses between RMDIR and REMOVE, so both are counted: a
    // refused path must send neither.
    auto removes = files->raw().sent(sftp::PacketType::rmdir) + files->raw().sent(sftp::PacketType::remove);
    for (const char* refused : {"/", ".", ".."})
        for (bool directory : {true, false})
            EXPECT_EQ(error_of(files->remove(refused, directory)), "Refusing root/current directory removal");
    EXPECT_EQ(files->raw().sent(sftp::PacketType::rmdir) + files->raw().sent(sftp::PacketType::remove),
              removes);
    EXPECT_FALSE(files->is_closed());
}

// On a link whose round trip outlasts everything the client does between its requests, each request the
// client cannot send before an earlier reply is in costs a turn: an open and a save cost a few, not one
// per request.
TEST_F(IntegrationEditing, AnOpenAndASaveTakeAFewRoundTrips) {
    // 65535 letters and a line feed make exactly two blocks of 32768. The path is made canonical
    // because a save refuses one that the server resolves differently.
    auto path = fs::canonical(put("turns.txt", std::string(2 * 32768 - 1, 'a') + "\n")).string();
    auto turn = turn_files(runner, *session);
    // turns() also runs on from one operation to the next, hence a difference for the open and
    // another for the save.
    auto before = turn.stream->turns();
    auto read = runner.run(turn.files->read_text(path));
    auto open_turns = turn.stream->turns() - before;
    before = turn.stream->turns();
    auto saved =
        runner.run(turn.files->save_text(read.path, std::string(2 * 32768 - 1, 'b') + "\n", read.revision));
    auto save_turns = turn.stream->turns() - before;
    // The path check with the file's LSTAT; the OPEN; the FSTAT with the READs; the closing checks with
    // the second path check.
    EXPECT_LE(open_turns, 4u);
    // The target's read as above less the second path check; the staging file's OPEN; its WRITEs with an
    // FSTAT; its mode, flush, FSTAT and CLOSE with the LSTATs of the checks that follow; both OPENs; both
    // contents; both closing checks; the rename.
    EXPECT_LE(save_turns, 11u);
    EXPECT_EQ(contents(path), std::string(2 * 32768 - 1, 'b') + "\n");
    EXPECT_EQ(runner.run(turn.files->read_text(path)).revision, saved.revision);
    EXPECT_FALSE(turn.files->is_closed());
}

// What the server's files undergo just before a given request reaches the server, and the refusal that
// follows: the same as when each request waited for the one before it.
TEST_F(IntegrationEditing, ChangesBetweenTheChecksAreRefusedAsBefore) {
    using T = sftp::PacketType;
    // The change is made just before the nth request of the type in before is passed on. For a
    // save the counting starts with the save itself, not with the read that supplied its revision.
    struct Case {
        const char* what;
        bool save;
        T before;
        int nth; // the nth request of that type in the open or the save
        std::function<void(const std::string& sub, const std::string& file)> change;
        std::string error;
    };
    auto append = [](const std::string& path) {
        std::ofstream(path, std::ios::app) << "more\n";
    };
    // The path leads nowhere afterwards.
    auto moved = [](const std::string& sub) {
        fs::rename(sub, sub + "-moved");
    };
    // The old path still reaches the file through the link but now resolves to the folder ending
    // in "-moved", so a check that only looked for the file would miss the change.
    auto moved_and_linked = [](const std::string& sub) {
        fs::rename(sub, sub + "-moved");
        fs::create_directory_symlink(fs::path(sub).filename().string() + "-moved", sub);
    };
    // The content stays reachable under the old name, but that name is now a link.
    auto linked = [](const std::string& file) {
        fs::rename(file, file + ".real");
        fs::create_symlink(fs::path(file).filename().string() + ".real", file);
    };
    // Finds the staging file by its prefix. The text returned when there is none also serves as
    // the expected value after each case.
    auto staging_in = [](const std::string& sub) {
        for (const auto& e : fs::directory_iterator(sub))
            if (e.path().filename().string().rfind(".ssh-client-edit-", 0) == 0)
                return e.path().string();
        return std::string("(no staging file)");
    };
    // The request chosen fixes the moment. The second FSTAT of an open belongs to its closing
    // checks, after the content was read. The first FSETSTAT of a save sets the staging file's
    // mode, when its content has been sent but the target has not yet been checked again.
    std::vector<Case> cases{
        {"another file in its place before the open", false, T::open, 1,
         [](const std::string& sub, const std::string& file) {
             // The rename puts a different file at the path in one step, so the OPEN reaches
             // another file than the one the LSTAT described.
             std::ofstream(sub + "/other") << "another file\n";
             fs::rename(sub + "/other", file);
         },
         "Remote file changed while opening; retry reading"},
        {"grown while read", false, T::fstat, 2,
         [&](const std::string&, const std::string& file) { append(file); },
         "Remote file changed while reading; retry reading"},
        {"its folder moved", false, T::fstat, 2,
         [&](const std::string& sub, const std::string&) { moved(sub); }, "No such file: No such file"},
        {"its folder moved, a link in its place", false, T::fstat, 2,
         [&](const std::string& sub, const std::string&) { moved_and_linked(sub); },
         "Remote path changed while reading; reopen the file"},
        {"the file became a link", false, T::fstat, 2,
         [&](const std::string&, const std::string& file) { linked(file); },
         "Text editing requires a regular file; symlinks are not supported"},
        {"changed before the save read it", true, T::lstat, 1,
         [&](const std::string&, const std::string& file) { append(file); },
         "Save conflict: remote file changed; reload before saving"},
        {"changed while staging", true, T::fsetstat, 1,
         [&](const std::string&, const std::string& file) { append(file); },
         "Save conflict: remote file changed while staging; reload before saving"},
        {"its folder moved while staging, a link in its place", true, T::fsetstat, 1,
         [&](const std::string& sub, const std::string&) { moved_and_linked(sub); },
         "Remote path changed; reopen the file before saving"},
        {"the file became a link while staging", true, T::fsetstat, 1,
         [&](const std::string&, const std::string& file) { linked(file); },
         "Text editing requires a regular file; symlinks are not supported"},
        {"the staging file and the file both changed", true, T::fsetstat, 1,
         [&](const std::string& sub, const std::string& file) {
             // Both files are altered, and the error names the staging file, so its check is
             // reported ahead of the target's.
             append(staging_in(sub));
             append(file);
         },
         "Staged file verification failed"},
    };
    auto turn = turn_files(runner, *session);
    int round = 0;
    for (const auto& c : cases) {
        // A folder for each case, because the changes rename folders and leave links behind.
        auto sub = fs::canonical(dir).string() + "/sub" + std::to_string(round++);
        fs::create_directory(sub);
        // The server works as the test user, who must be able to create the staging file here.
        ASSERT_EQ(::chown(sub.c_str(), uid, gid), 0);
        auto file = sub + "/f.txt";
        // put() takes a name relative to dir, hence the last part of sub.
        put(fs::path(sub).filename().string() + "/f.txt", "first\n");
        // Read before the hook is installed, so these requests do not advance the count.
        std::string opened_revision;
        if (c.save)
            opened_revision = runner.run(turn.files->read_text(file)).revision;
        int seen = 0;
        // The count goes up for the chosen type alone, because the right side of && is not
        // evaluated for other types.
        turn.stream->on_request([&](T type) {
            if (type == c.before && ++seen == c.nth)
                c.change(sub, file);
        });
        std::string got = c.save ? error_of(turn.files->save_text(file, "mine\n", opened_revision))
                                 : error_of(turn.files->read_text(file));
        // The hook refers to this round's variables, so it has to be gone before the next round
        // sends its first request.
        turn.stream->on_request({});
        EXPECT_EQ(got, c.error) << c.what;
        // The staging file may have moved along with its folder, so both names are searched;
        // is_directory follows a link left in the old place.
        for (const auto& folder : {sub, sub + "-moved"})
            if (fs::is_directory(folder))
                EXPECT_EQ(staging_in(folder), "(no staging file)") << c.what;
        // Whatever was refused, the editor's text must not have reached the file, which is looked
        // up in the moved folder if there is one.
        if (c.save)
            EXPECT_NE(contents(fs::exists(sub + "-moved") ? sub + "-moved/f.txt" : file), "mine\n") << c.what;
    }
    EXPECT_FALSE(turn.files->is_closed());
}
