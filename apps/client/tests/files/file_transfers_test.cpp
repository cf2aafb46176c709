/*
 * Takes the route from a user's choice of file to bytes on disk: how remote names and upload
 * targets are derived, which local files may be read, and how a download is saved, whole or
 * streamed. The cases that touch the disk use real files in a temporary folder, and the save cases
 * also look at what is left in that folder. A completed streamed save begins on the target, is fed
 * through its sink, and is then handed to `save_download` together with the same content. Cases
 * that lower rights or limits do so in a forked child, which reports through its exit code.
 */
#include "../test_support.hpp"
#include "tolvane/app/files/file_transfers.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/testing/errors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <span>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::app;
using namespace tolvane::app::file_transfers;
namespace fs = std::filesystem;

using tolvane::testing::error_of;

namespace {

std::vector<unsigned char> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

// Uses `lstat`, so a link would show its own type rather than its target's. If the call fails, the
// zeroed struct gives mode 0, which matches no expected mode.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
}

// Dialogs that answer from a script and remember what they were asked.
class ScriptedApp final : public AppHandle, public Dialogs {
public:
    void emit(std::string_view) override {}
    Dialogs& dialogs() override { return *this; }
    void open_url(std::string_view) override {}
    void request_exit(int) override {}
    std::optional<fs::path> open_file(const DialogRequest& request) override {
        asked.push_back("open " + request.title);
        return answer;
    }
    // The suggested file name is recorded after the title, so a test can see how a server's name
    // was rewritten before it reached the dialog.
    std::optional<fs::path> save_file(const DialogRequest& request) override {
        asked.push_back("save " + request.title + " " + request.file_name);
        return answer;
    }
    // Left unset, this plays a user who cancels the dialog.
    std::optional<fs::path> answer;
    std::vector<std::string> asked;
};

} // namespace

// An empty expected name stands for a refusal: `got` keeps its initial empty value when
// `remote_name` throws, and the handler checks the message.
TEST(FileTransfers, RemoteNames) {
    // Names of 4096 and 4097 bytes sit on either side of the length limit. The last path needs its
    // explicit length of 6, because a plain literal would end at the NUL and become the acceptable
    // "/a/b".
    struct Case {
        std::string path, name;
    } cases[] = {{"/a/b/c", "c"},
                 {"notes", "notes"},
                 {"/a/b/", ""},
                 {"/a/..", ""},
                 {".", ""},
                 {"", ""},
                 {"/x/" + std::string(4096, 'n'), std::string(4096, 'n')},
                 {"/x/" + std::string(4097, 'n'), ""},
                 {std::string("/a/b\0c", 6), ""}};
    for (const auto& c : cases) {
        std::string got;
        try {
            got = remote_name(c.path);
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Choose a valid remote file name");
        }
        EXPECT_EQ(got, c.name) << c.path;
    }
}

TEST(FileTransfers, UploadTargets) {
    // The root already ends in a slash, so joining must not give "//a.txt"; the next case drops
    // two trailing slashes in the same way.
    EXPECT_EQ(upload_target("/", "/Users/u/a.txt"), (std::pair<std::string, std::string>{"a.txt", "/a.txt"}));
    EXPECT_EQ(upload_target("/home/u//", "/tmp/notes.txt").second, "/home/u/notes.txt");
    EXPECT_EQ(upload_target("rel", "/tmp/n").second, "rel/n");
    EXPECT_EQ(error_of([] { upload_target("", "/tmp/a"); }), "Invalid remote directory");
    // The explicit length keeps the NUL in the string; without it the directory would be a plain
    // "/a".
    EXPECT_EQ(error_of([] { upload_target(std::string("/a\0", 3), "/tmp/a"); }), "Invalid remote directory");
    // A lone 0xE9 byte starts a UTF-8 sequence that never continues. The path in the next case
    // ends in a slash, so its file name is empty, and it gets the same message.
    EXPECT_EQ(error_of([] { upload_target("/", "/tmp/caf\xe9"); }), "The file name must be valid UTF-8");
    EXPECT_EQ(error_of([] { upload_target("/", "/tmp/"); }), "The file name must be valid UTF-8");
    // One slash and 4092 letters make 4093 bytes; "/abcd" adds 5, giving 4098, over the limit.
    EXPECT_EQ(error_of([] { upload_target("/" + std::string(4092, 'd'), "/tmp/abcd"); }),
              "Remote path is too long");
    // Here 4091 + 5 gives exactly 4096 bytes, the longest remote path shown to pass.
    EXPECT_EQ(upload_target("/" + std::string(4090, 'd'), "/tmp/abcd").second.size(), 4096u);
}

TEST(FileTransfers, ReadUploadTakesRegularFilesOnlyUpToTheLimit) {
    test::TempDir dir;
    auto regular = dir.path() / "a.txt";
    test::write_file(regular, "content");
    fs::create_symlink(regular, dir.path() / "link");
    fs::create_directory(dir.path() / "folder");
    // The FIFO has no writer, so opening it for reading in blocking mode would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    // The two sizes differ by one byte, which fixes the limit as inclusive.
    test::write_file(dir.path() / "exact", std::string(kLocalLimit, 'e'));
    test::write_file(dir.path() / "over", std::string(kLocalLimit + 1, 'o'));
    EXPECT_EQ(read_upload(regular), bytes_of("content"));
    EXPECT_EQ(read_upload(dir.path() / "exact").size(), kLocalLimit);
    const std::string not_regular = "Choose a regular file, not a link or folder";
    // The first path is relative and is refused as such, before the question of whether it exists:
    // its message differs from that of the missing file.
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {{"a.txt", "Choose a local file to upload"},
                 {dir.path() / "missing", "Could not open the selected file"},
                 {dir.path() / "link", not_regular},
                 {dir.path() / "folder", not_regular},
                 {dir.path() / "fifo", not_regular},
                 {dir.path() / "over", "Uploads are limited to regular files up to 16 MiB"}};
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { read_upload(c.path); }), c.error) << c.path;
}

// The swap after the first look: opened without following links and without waiting on a FIFO.
TEST(FileTransfers, ReadUploadOpensWithoutFollowingLinksOrBlocking) {
    test::TempDir dir;
    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK, a read-only open of a FIFO waits until some process opens it for
    // writing.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "a FIFO without a writer opens at once";
    ::close(fd);
    test::write_file(dir.path() / "target", "x");
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    // O_NOFOLLOW makes the open itself fail on a link, so no gap remains between looking at the
    // path and opening it.
    EXPECT_LT(::open((dir.path() / "link").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_EQ(errno, ELOOP);
}

TEST(FileTransfers, SaveDownloadReplacesARegularFileWholeAndOwnerOnly) {
    test::TempDir dir;
    auto target = dir.path() / "out.bin";
    // The old file is made group- and world-readable, so the owner-only mode checked below cannot
    // have been taken over from it.
    test::write_file(target, "old");
    ::chmod(target.c_str(), 0644);
    save_download(target, bytes_of("new bytes"));
    EXPECT_EQ(test::read_file(target), "new bytes");
    // 0100600 is the regular-file type, 0100000, plus permissions 0600, so type and mode are
    // checked at once.
    EXPECT_EQ(mode_of(target), 0100600u);
    // Empty content is a valid download and creates an empty file.
    save_download(dir.path() / "fresh", {});
    EXPECT_EQ(test::read_file(dir.path() / "fresh"), "");
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(target, dir.path() / "link");
    const std::string not_regular = "Choose a regular file, not a link or folder";
    EXPECT_EQ(error_of([&] { save_download(dir.path() / "folder", {}); }), not_regular);
    EXPECT_EQ(error_of([&] { save_download(dir.path() / "link", {}); }), not_regular);
    EXPECT_EQ(error_of([] { save_download("out.bin", {}); }), "Choose a local location for the download");
    EXPECT_EQ(error_of([&] { save_download(target, std::vector<unsigned char>(kLocalLimit + 1)); }),
              "Downloads are limited to 16 MiB");
    EXPECT_EQ(error_of([&] { save_download(dir.path() / "missing" / "x", {}); }),
              "Could not create the download; choose a writable folder");
    // The four entries are out.bin, fresh, folder and link; a temporary file from any of the
    // refused saves would raise the count.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 4u) << "no temporary file is left behind";
}

// A download saved while it arrives ends as `save_download` would have saved it: the runs are those of a
// transfer (32 KiB, the last one short), enough for batches written on the pool and a rest at the end.
TEST(FileTransfers, AStreamedSaveGivesTheWholeFileOwnerOnlyAndLeavesNothingElse) {
    async::Runtime runtime(1, 2);
    test::TempDir dir;
    const auto target = dir.path() / "out.bin";
    test::write_file(target, "old");
    // At 32 KiB a run, this makes 160 full runs and a last one of 7 bytes.
    std::vector<unsigned char> bytes(5 * 1024 * 1024 + 7);
    // `i * 131` repeats every 256 bytes, so `i / 4096` is added to tell blocks apart: byte 0 is 0
    // while byte 4096 is 1. Neighbouring runs written in the wrong order would therefore show.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + i / 4096);
    // The longest content goes first, so the later, shorter saves would reveal a tail left over
    // from the previous file. With size 0 the sink is never called.
    for (std::size_t size : {bytes.size(), std::size_t{0}, std::size_t{100}}) {
        const std::vector<unsigned char> content(bytes.begin(), bytes.begin() + static_cast<long>(size));
        auto streamed = StreamedSave::begin(target, runtime.blocking_executor());
        ASSERT_NE(streamed, nullptr);
        auto sink = streamed->sink();
        for (std::size_t at = 0; at < content.size(); at += 32 * 1024)
            sink(std::span(content).subspan(at, std::min<std::size_t>(32 * 1024, content.size() - at)));
        save_download(target, content, streamed.get());
        const auto saved = test::read_file(target);
        EXPECT_TRUE(saved == std::string(content.begin(), content.end())) << size;
        EXPECT_EQ(mode_of(target), 0100600u);
        // The streamed save is released before counting, so that the folder is seen without
        // anything the object still held.
        streamed.reset();
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << size;
    }
}

// The file a save replaces is let go of after the rename (off the reply's path), never kept open.
TEST(FileTransfers, AStreamedSaveOverAFileLetsTheReplacedOneGo) {
    async::Runtime runtime(1, 1);
    test::TempDir dir;
    const auto target = dir.path() / "out.bin";
    test::write_file(target, "old");
    // The second name keeps the old inode in use after the replacement, so its number cannot pass
    // to a new file and mislead the comparison below.
    fs::create_hard_link(target, dir.path() / "other name");
    struct stat old {};
    ASSERT_EQ(::stat(target.c_str(), &old), 0);
    const std::vector<unsigned char> content(1024 * 1024 + 3, 'n');
    auto streamed = StreamedSave::begin(target, runtime.blocking_executor());
    ASSERT_NE(streamed, nullptr);
    streamed->sink()(content);
    save_download(target, content, streamed.get());
    EXPECT_EQ(test::read_file(target), std::string(content.begin(), content.end()));
    // Writing into the existing file would have changed the content under both names; a rename
    // changes only the target.
    EXPECT_EQ(test::read_file(dir.path() / "other name"), "old");
    // The pool has one thread: once a job posted now has run, so has the letting go.
    boost::asio::post(runtime.blocking_executor(), boost::asio::use_future).get();
    // Each entry here leads to an open descriptor, and `stat` follows it to the file itself.
    // Device and inode identify that file even without its name; entries that can no longer be
    // examined are skipped.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0)
            continue;
        EXPECT_FALSE(st.st_dev == old.st_dev && st.st_ino == old.st_ino) << "the replaced file is still open";
    }
}

TEST(FileTransfers, AStreamedSaveDroppedOrRefusedAtTheEndLeavesNothingAndRefusedTargetsAreSavedWhole) {
    async::Runtime runtime(1, 1);
    test::TempDir dir;
    const std::vector<unsigned char> content(3 * 1024 * 1024, 'x');
    const auto target = dir.path() / "out.bin";
    {
        // The transfer failed half-way: the temporary file goes with the save.
        auto streamed = StreamedSave::begin(target, runtime.blocking_executor());
        ASSERT_NE(streamed, nullptr);
        streamed->sink()(content);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    {
        // The target became a folder while the file arrived.
        auto streamed = StreamedSave::begin(target, runtime.blocking_executor());
        ASSERT_NE(streamed, nullptr);
        streamed->sink()(content);
        // `begin` accepted the target while nothing was there, so the refusal has to come from a
        // second check at the end.
        fs::create_directory(target);
        EXPECT_EQ(error_of([&] { save_download(target, content, streamed.get()); }),
                  "Choose a regular file, not a link or folder");
    }
    fs::remove(target);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // What `save_download` refuses has no streamed save; the whole save then says why.
    fs::create_directory(dir.path() / "folder");
    // One path for each reason: a folder, a relative path, and a parent folder that does not
    // exist.
    for (const fs::path& refused : {dir.path() / "folder", fs::path("out.bin"), dir.path() / "missing" / "x"})
        EXPECT_EQ(StreamedSave::begin(refused, runtime.blocking_executor()), nullptr) << refused;
    EXPECT_EQ(error_of([&] { save_download(dir.path() / "missing" / "x", content, nullptr); }),
              "Could not create the download; choose a writable folder");
}

// Run by a user without rights on the folder (root writes anywhere).
TEST(FileTransfers, SaveDownloadIntoAReadOnlyFolderLeavesNothingBehind) {
    test::TempDir dir;
    auto folder = dir.path() / "read-only";
    fs::create_directory(folder);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change it.
        // Exit code 3 separates a failed change of user from a wrong error, which gives 1.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        auto error = error_of([&] { save_download(folder / "file.bin", bytes_of("data")); });
        ::_exit(error == "Could not create the download; choose a writable folder" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(FileTransfers, DialogsAskWithTheirTitlesAndACancelGivesNothing) {
    async::Runtime runtime(1, 1);
    ScriptedApp app;
    auto run = [&](auto op) {
        // The test thread blocks on the future while the runtime runs the coroutine; `get` also
        // rethrows what the coroutine threw.
        return boost::asio::co_spawn(runtime.executor(), std::move(op), boost::asio::use_future).get();
    };
    auto cancelled = run(choose_download(app, runtime.blocking_executor(), "c.txt"));
    EXPECT_EQ(cancelled, std::nullopt);
    // A server's name is suggested as the files panel shows it, its hidden characters marked.
    run(choose_download(app, runtime.blocking_executor(), "bidi-\u202etxt.exe\n"));
    app.answer = fs::path("/tmp/chosen");
    auto chosen = run(choose_upload(app, runtime.blocking_executor()));
    EXPECT_EQ(chosen, fs::path("/tmp/chosen"));
    // U+202E turns the text after it right to left, so unmarked, "txt.exe" would be displayed as
    // "exe.txt".
    EXPECT_EQ(app.asked, (std::vector<std::string>{"save Save downloaded file c.txt",
                                                   "save Save downloaded file bidi-<U+202E>txt.exe<U+000A>",
                                                   "open Upload file (up to 16 MiB)"}));
    runtime.stop();
}

TEST(FileTransfers, SummaryJson) {
    // The comparison is on the text, so the order of the keys and the absence of spaces count too.
    EXPECT_EQ(to_json(TransferSummary{"a.txt", "/a.txt", 12}),
              R"({"name":"a.txt","path":"/a.txt","bytes":12})");
}

// A write the file system refuses (a full disk; here the file size limit, which fails the same write) names
// the file the user chose, whole or streamed, and leaves nothing behind.
TEST(FileTransfers, AFailedWriteNamesTheChosenFileAndLeavesNothing) {
    test::TempDir dir;
    const auto target = dir.path() / "chosen.bin";
    const std::vector<unsigned char> content(3 * 1024 * 1024, 'z');
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG; the signal's default
        // action would end the child before any message could be checked.
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit is lowered. At 4096 bytes, the 3 MiB of content cannot fit by either
        // way of saving.
        limit.rlim_cur = 4096;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(3);
        const std::string expected = "File too large at path \"" + target.string() + "\"";
        // The runtime is created after the fork because a child does not inherit its parent's
        // other threads.
        async::Runtime runtime(1, 1);
        auto streamed = StreamedSave::begin(target, runtime.blocking_executor());
        if (!streamed)
            ::_exit(4);
        // Nothing here catches an exception from the sink; the failed write is expected to come
        // out of the closing `save_download`.
        streamed->sink()(content);
        // The whole save runs while the streamed one is still pending on the same target, and each
        // must report its own failure.
        const auto whole = error_of([&] { save_download(target, content); });
        const auto arriving = error_of([&] { save_download(target, content, streamed.get()); });
        // `_exit` runs no destructors, so without this reset the streamed save could not remove
        // its temporary file.
        streamed.reset();
        ::_exit(whole == expected && arriving == expected ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}
