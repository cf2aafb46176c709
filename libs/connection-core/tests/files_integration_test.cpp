// Listing and path resolution against the sftp-server of the sshd fixture.
#include "support/harness.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace tolvane;
using namespace tolvane::connection_core;
using namespace tolvane::connection_core::testing;
namespace asio = boost::asio;

namespace {

// The sftp-server processes serving the session (children of its sshd process).
std::vector<int> sftp_servers_of(const Session& session) {
    // Holds the pids whose parent is this session's sshd process. It stays empty if none is found,
    // so callers assert its size before they index it.
    std::vector<int> out;
    // The shell's process id comes with the terminal's first output.
    for (int i = 0; i < 1000 && session.shell_pid() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Kept as text because the parent pid further down is read from /proc as text, and the two are
    // compared as strings.
    auto parent = std::to_string(server_process_of(session));
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        // /proc also holds entries such as "meminfo" and "self". Names made of digits alone are
        // processes, which also makes the later std::stoi valid.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // If the process has gone by now, the stream fails to open, the command stays empty and
        // the comparison below skips it.
        std::ifstream comm(e.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command != "sftp-server")
            continue;
        // Processes come and go while the directory is read.
        auto stat = read_file((e.path() / "stat").string());
        // The second field of stat is the command name in parentheses, and that name may itself
        // contain spaces or ")". Searching from the end finds the true closing one: "812
        // (sftp-server) S 790 ..." leaves "S 790 ..." after close + 2, so the state is "S" and the
        // parent "790".
        auto close = stat.rfind(')');
        // A process that ended before the read can leave no text or a cut one. The size check
        // keeps substr from throwing std::out_of_range.
        if (close == std::string::npos || close + 2 > stat.size())
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == parent)
            out.push_back(std::stoi(name));
    }
    return out;
}

// Counts matching lines, not occurrences: a line holding the needle twice adds one. A log that
// cannot be opened gives 0, the same as a log without a match.
std::size_t log_count(const std::string& log, const std::string& needle) {
    std::ifstream in(log);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line))
        n += line.find(needle) != std::string::npos;
    return n;
}

} // namespace

// Adds file access to the connected fixture. The remote tree's root is read from the environment
// after the base set-up, and stays empty if that left no session.
class IntegrationFiles : public ConnectedTest {
protected:
    void SetUp() override {
        ConnectedTest::SetUp();
        if (session)
            root = env("SSHD_FILES");
    }

    // Asks the session again on each call, so a test gets whichever SFTP session is current: the
    // same object while it is open, another one after it was retired.
    std::shared_ptr<files::RemoteFiles> files() { return runner.run(files::session_files(session)); }
    files::Listing list(const std::string& path) { return runner.run(files()->list(path)); }
    // The qualified call is needed because this member hides the free function of the same name,
    // and an unqualified call with two arguments would find the member and not compile.
    template <class T> std::string error_of(asio::awaitable<T> op) {
        return tolvane::connection_core::testing::error_of(runner, std::move(op));
    }

    std::string root;
};

TEST_F(IntegrationFiles, MixedDirectoryDirectoriesFirstThenByLowerCaseNameWithSocketsAndFifosAsFiles) {
    auto listing = list(root + "/mixed");
    EXPECT_FALSE(listing.truncated);
    std::vector<std::string> names;
    for (const auto& e : listing.entries)
        names.push_back(e.name);
    // "link-to-z" stands among the files although its target is a directory, because the link
    // itself is what gets listed. Among the files the lower-case bytes decide: the space of "
    // lead" (0x20) comes before "." (0x2E), and "..." before ".hidden" because "." is less than
    // "h".
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "z", " lead", "...", ".hidden", "a", "B", "C",
                                               "link-to-z", "p", "s", "ss", "ß", "ΟΔΟΣ", "οδοσ"}));
    // A name that is not listed records a failure with that name and yields a default entry, so
    // the lambda has something to return on that path as well.
    auto find = [&](const std::string& name) {
        for (const auto& e : listing.entries)
            if (e.name == name)
                return e;
        ADD_FAILURE() << name;
        return files::Entry{};
    };
    struct Kind {
        const char* name;
        bool directory, symlink;
        std::uint32_t type;
    } kinds[] = {{"z", true, false, 0040000},
                 {"a", false, false, 0100000},
                 {"link-to-z", false, true, 0120000},
                 {"p", false, false, 0010000},
                 {"s", false, false, 0140000}};
    for (const auto& k : kinds) {
        auto e = find(k.name);
        EXPECT_EQ(e.directory, k.directory) << k.name;
        EXPECT_EQ(e.symlink, k.symlink) << k.name;
        // ASSERT rather than EXPECT, since the next line dereferences the optional.
        ASSERT_TRUE(e.permissions) << k.name;
        // The mask 0170000 keeps the POSIX file type bits and drops the access bits, which the
        // table does not state.
        EXPECT_EQ(*e.permissions & 0170000, k.type) << k.name;
        EXPECT_TRUE(e.modified) << k.name;
    }
    auto a = find("a");
    EXPECT_EQ(a.size, 12u);
    // The whole mode is kept, type bits included: 0100000 for a regular file plus 0644.
    EXPECT_EQ(a.permissions, 0100644u);
}

TEST_F(IntegrationFiles, TwoThousandEntriesAreAllListedAndOneMoreTruncates) {
    auto sftp = files();
    // The client's counter runs on over its whole life, so each listing is measured as the
    // difference from a value taken just before it.
    auto readdirs = [&] {
        return sftp->raw().sent(sftp::PacketType::readdir);
    };
    auto before = readdirs();
    auto full = runner.run(sftp->list(root + "/2000"));
    auto for_2000 = readdirs() - before;
    EXPECT_EQ(full.entries.size(), 2000u);
    EXPECT_FALSE(full.truncated);
    // The names are zero-padded, so byte order equals numeric order and the first and last entries
    // are known.
    EXPECT_EQ(full.entries.front().name, "f0001");
    EXPECT_EQ(full.entries.back().name, "f2000");

    before = readdirs();
    auto cut = runner.run(sftp->list(root + "/2001"));
    auto for_2001 = readdirs() - before;
    EXPECT_EQ(cut.entries.size(), 2000u);
    EXPECT_TRUE(cut.truncated);
    // sftp-server sends 100 names a page: 2003 names with "." and "..", the 2001st entry on page 21, and
    // nothing asked after it; the 2000-entry directory needs its end-of-directory answer as well.
    EXPECT_EQ(for_2001, 21u);
    // 2002 names fill 20 pages and put 2 on the 21st, and the 22nd request gets the end status. In
    // the other directory the 2001st entry cannot be on the first 20 pages, which hold 2000 names,
    // so it takes exactly 21.
    EXPECT_EQ(for_2000, 22u);
    EXPECT_FALSE(sftp->is_closed());
    EXPECT_EQ(files::to_json(runner.run(sftp->list(root + "/empty"))), R"({"entries":[],"truncated":false})");
}

TEST_F(IntegrationFiles, AMissingPathFailsWithTheServersStatusAndKeepsTheSftpSession) {
    auto first = files();
    // The error is the status name, a colon and the server's own message, and sftp-server words
    // both alike here.
    EXPECT_EQ(error_of(first->list(root + "/missing")), "No such file: No such file");
    EXPECT_EQ(error_of(first->realpath(root + "/missing")), "No such file: No such file");
    EXPECT_FALSE(first->is_closed());
    EXPECT_EQ(files(), first) << "the cached SFTP session is reused";
    EXPECT_EQ(list(root + "/mixed").entries.size(), 15u);
}

TEST_F(IntegrationFiles, RealpathOfDirectoriesLinksFilesAndSockets) {
    auto sftp = files();
    // The root may itself be reached through links, which the server resolves, so the expected
    // paths start from its canonical form.
    auto canonical_root = std::filesystem::canonical(root).string();
    // A refusal is written into the same field as "error: " plus its message, so one string
    // comparison covers both outcomes.
    struct Case {
        std::string path, result;
    } cases[] = {
        {root + "/./mixed/../mixed/", canonical_root + "/mixed"},
        {root + "/link-to-mixed", canonical_root + "/mixed"},
        {root + "/mixed/link-to-z", canonical_root + "/mixed/z"},
        {root + "/regular.txt", "error: Remote path is not a directory"},
        {root + "/mixed/s", "error: Remote path is not a directory"},
        {root + "/mixed/p", "error: Remote path is not a directory"},
        {std::string(4097, 'a'), "error: Invalid remote path"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = runner.run(sftp->realpath(c.path));
        } catch (const std::exception& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, c.result) << c.path;
    }
    // All cases ran on one SFTP session, so this shows that none of the refusals closed it.
    EXPECT_FALSE(sftp->is_closed());
}

TEST_F(IntegrationFiles, AStoppedSftpServerTimesOutAndTheNextOperationOpensANewSftpSession) {
    auto first = files();
    // Has to follow files(), because it is the opening of the SFTP session that starts the process
    // looked for.
    auto servers = sftp_servers_of(*session);
    ASSERT_EQ(servers.size(), 1u);
    // sshd logs each subsystem start with our connection's port. Other tests share the log, and an
    // earlier connection of the run may have had the same port, so only the lines added from here on
    // count.
    auto log = env("SSHD_LOG");
    // The space after the port is part of the needle: without it, port 5012 would also match a
    // line for port 50123.
    auto started_here = "Starting session: subsystem 'sftp' for " + env("SSHD_USER") +
                        " from 127.0.0.1 port " + std::to_string(local_port(*session)) + " ";
    const auto started_before = log_count(log, started_here);
    ASSERT_GE(started_before, 1u);
    ::kill(servers[0], SIGSTOP);
    // Resumes the process on every way out of the test, a failed assertion included. Left stopped,
    // it could not react to its connection being closed.
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{servers[0]};
    EXPECT_EQ(error_of(first->list(root + "/mixed")), "Timeout");
    EXPECT_TRUE(first->is_closed());
    // What still holds the old SFTP session (an operation that waited for the gate) hears why it ended.
    EXPECT_EQ(error_of(first->realpath(root)), "The server did not answer in time; try again");
    auto second = files();
    // The test still holds the first object, so a new one cannot sit at the same address and the
    // pointer comparison is reliable.
    EXPECT_NE(second, first);
    EXPECT_EQ(runner.run(second->list(root + "/mixed")).entries.size(), 15u);
    // Exactly one more start: the refused realpath opened nothing, and the listing used the
    // session that files() had just opened.
    EXPECT_EQ(log_count(log, started_here), started_before + 1);
}

TEST_F(IntegrationFiles, TheShellsDirectoryIsAskedBesideAnOperationHoldingTheGate) {
    auto target = root + "/mixed";
    // The shell computes the 42. The terminal's echo of the typed line shows "moved-$((40+2))", so
    // "moved-42" appears only once the command has run, which is after the cd.
    send_input(runner, *session, "cd '" + target + "'; echo moved-$((40+2))\n");
    read_until(runner, *session, "moved-42");
    auto sftp = files();
    // The lock is kept until the test ends. If the question for the directory waited for the gate
    // too, the next line could not finish.
    auto gate = runner.run(sftp->gate().lock());
    EXPECT_EQ(runner.run(files::current_directory(session)), std::filesystem::canonical(target).string());
}

TEST_F(IntegrationFiles, AClosedSessionHasNoFiles) {
    // Taken before the close and held across it, so that the state of the old SFTP session can
    // still be checked afterwards.
    auto sftp = files();
    runner.run(session->close());
    EXPECT_EQ(error_of(files::session_files(session)), "Session is closed");
    EXPECT_TRUE(sftp->raw().is_closed()) << "closing the session ends its SFTP session";
}

TEST_F(IntegrationFiles, AnUnansweredDirectoryQuestionGivesNullAndLeavesTheSftpSessionOpen) {
    auto sftp = files();
    auto servers = sftp_servers_of(*session);
    ASSERT_EQ(servers.size(), 1u);
    ::kill(servers[0], SIGSTOP);
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{servers[0]};
    auto started = std::chrono::steady_clock::now();
    // No answer is reported as an empty optional, not as an exception.
    EXPECT_EQ(runner.run(files::current_directory(session)), std::nullopt);
    // The limit of 8 s leaves a slow machine some room above the 3 s bound and still catches a
    // wait that has no bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << "bounded to 3 s";
    EXPECT_FALSE(sftp->is_closed()) << "the question is no file operation";
    ::kill(servers[0], SIGCONT);
    // The late answer is dropped; the next operation gets its own.
    EXPECT_EQ(runner.run(sftp->list(root + "/mixed")).entries.size(), 15u);
}

// The requests later file operations build on, against sftp-server in a scratch directory of /tmp.
TEST_F(IntegrationFiles, EveryRequestKindAgainstSftpServer) {
    auto sftp = files();
    auto& raw = sftp->raw();
    // Both are OpenSSH extensions that a server need not offer. They are checked first because the
    // steps below use them.
    EXPECT_TRUE(sftp->posix_rename());
    EXPECT_TRUE(sftp->fsync());
    auto run = [&](asio::awaitable<sftp::Reply> op) {
        return runner.run(std::move(op));
    };
    // Four random bytes give eight hex digits, so repeated or parallel runs do not meet in the
    // same directory.
    unsigned char r[4];
    fill_random(r);
    std::string dir = "/tmp/tolvane-sftp-" + hex::encode(r);
    sftp::Attributes mode;
    mode.permissions = 0700;
    sftp::expect_ok(run(raw.mkdir(dir, mode)));
    // Declared after the mkdir has succeeded, so it removes a directory this test made. At the end
    // of a full run rmdir has already taken it away, and remove_all on a missing path does
    // nothing.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    EXPECT_EQ(*sftp::expect_attrs(run(raw.lstat(dir))).permissions, 040700u);

    auto path = dir + "/a.txt";
    sftp::Attributes file_mode;
    file_mode.permissions = 0600;
    auto handle =
        sftp::expect_handle(
            run(raw.open_file(path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, file_mode)))
            .bytes;
    std::string text = "hello, sftp";
    sftp::expect_ok(run(raw.write(handle, 0, {text.begin(), text.end()})));
    sftp::expect_ok(run(raw.fsync(handle)));
    // Differs from the 0600 given at creation, so the 0640 that fstat reports below can only come
    // from this request.
    sftp::Attributes chmod;
    chmod.permissions = 0640;
    sftp::expect_ok(run(raw.fsetstat(handle, chmod)));
    auto attrs = sftp::expect_attrs(run(raw.fstat(handle)));
    EXPECT_EQ(attrs.size, text.size());
    EXPECT_EQ(attrs.permissions, 0100640u);
    EXPECT_TRUE(attrs.is_regular());
    runner.run(sftp->close_handle(handle));
    // An exclusive create of an existing file: the reply is the server's status, for the caller to judge.
    auto again = run(raw.open_file(path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive));
    ASSERT_TRUE(std::holds_alternative<sftp::Status>(again));
    // Version 3 of the protocol has no status of its own for an existing file, so the server
    // answers with the general failure.
    EXPECT_EQ(std::get<sftp::Status>(again).code, sftp::StatusCode::failure);

    auto reading = sftp::expect_handle(run(raw.open_file(path, sftp::kOpenRead))).bytes;
    // The file has 11 bytes. Reading from offset 7 with room for 100 returns the 4 that remain, so
    // a short answer is not an error.
    auto data = sftp::expect_data(run(raw.read(reading, 7, 100)));
    EXPECT_EQ(std::string(data.bytes.begin(), data.bytes.end()), "sftp");
    // Offset 100 lies past the end, and the server answers with a status instead of an empty data
    // packet.
    auto end = run(raw.read(reading, 100, 10));
    ASSERT_TRUE(std::holds_alternative<sftp::Status>(end));
    EXPECT_EQ(std::get<sftp::Status>(end).code, sftp::StatusCode::eof);
    runner.run(sftp->close_handle(reading));

    sftp::expect_ok(run(raw.posix_rename(path, dir + "/b.txt")));
    sftp::expect_ok(run(raw.rename(dir + "/b.txt", dir + "/c.txt")));
    // The path is a by-value parameter, so it lives in the coroutine's own frame; a captured one
    // would live in the closure object. The file is gone from this path because it was renamed
    // twice.
    EXPECT_EQ(error_of([](sftp::Client& c, std::string p) -> asio::awaitable<void> {
                  sftp::expect_ok(co_await c.stat(p));
              }(raw, path)),
              "No such file: No such file");
    // The file goes first, since rmdir refuses a directory that is not empty.
    sftp::expect_ok(run(raw.remove(dir + "/c.txt")));
    sftp::expect_ok(run(raw.rmdir(dir)));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(sftp->is_closed());
}

// sftp-server sends names as their bytes: one that is not valid UTF-8 is listed decoded and beside the file
// whose name really is that decoded form. Nothing sent for the decoded name reaches either, also once a new
// SFTP session has replaced the one that listed it.
TEST_F(IntegrationFiles, AnUndecodableNameIsRefusedAndItsDecodedTwinIsNeverReached) {
    const auto folder = std::filesystem::path(root) / ("undecodable-" + new_id());
    std::filesystem::create_directory(folder);
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{folder};
    // The byte 0xFF cannot occur in UTF-8. Decoding puts U+FFFD in its place, whose bytes EF BF BD
    // are what the second file really has in its name.
    std::ofstream(folder / "bad-\xFF.txt") << "undecodable\n";
    std::ofstream(folder / "bad-\xEF\xBF\xBD.txt") << "its twin\n";
    auto first = files();
    auto listing = runner.run(first->list(folder.string()));
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].name, listing.entries[1].name);
    // As bytes this is exactly the twin's path. Sent to the server, it would act on the twin, a
    // file the user may not have meant.
    const std::string decoded = folder.string() + "/bad-\xEF\xBF\xBD.txt";
    EXPECT_EQ(error_of(first->read_text(decoded)), files::kUndecodableName);
    EXPECT_EQ(error_of(first->remove(decoded, false)), files::kUndecodableName);
    // Retiring makes the next files() open a new SFTP session.
    first->retire();
    auto second = files();
    ASSERT_NE(second, first);
    // This SFTP session has listed nothing itself, so the refusal must rest on names remembered
    // from the first one.
    EXPECT_EQ(error_of(second->remove(decoded, false)), files::kUndecodableName);
    EXPECT_EQ(error_of(second->rename(decoded, folder.string() + "/moved")), files::kUndecodableName);
    // Read through the local file system, past SFTP, to show that neither file was removed,
    // renamed or changed.
    EXPECT_EQ(read_file((folder / "bad-\xFF.txt").string()), "undecodable\n");
    EXPECT_EQ(read_file((folder / "bad-\xEF\xBF\xBD.txt").string()), "its twin\n");
}
