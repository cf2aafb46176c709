// RemoteFiles listing and path resolution against a scripted SFTP server, and the order of entries.
#include "support/fake_files.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::connection_core;
using namespace tolvane::connection_core::testing;
using sftp::PacketType;
using sftp::StatusCode;
namespace asio = boost::asio;

namespace {

// Sets just what the order depends on, the name and the directory flag.
files::Entry entry(std::string name, bool directory = false) {
    files::Entry e;
    e.name = std::move(name);
    e.directory = directory;
    return e;
}

std::vector<std::string> names_of(const std::vector<files::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.name);
    return out;
}

// Runs one operation against the scripted server and turns its outcome into a value, so that
// table-driven tests can compare success and failure in the same way.
struct Fake : FakeFiles {
    using FakeFiles::FakeFiles;

    files::Listing list(std::string path = "/d") { return runner.run(files->list(std::move(path))); }
    // An unexpected success comes back as "(no error)" and so shows up as a mismatch with the
    // expected message.
    std::string list_error(std::string path = "/d") {
        try {
            list(std::move(path));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
    // The prefix keeps an error apart from a path, since both are returned as plain strings.
    std::string realpath_result(std::string path = "/x") {
        try {
            return runner.run(files->realpath(std::move(path)));
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
};

// Makes names from "f" and a running number: numbered(3000, 5) gives f3000 to f3004. The numbers
// are not padded, so in a sorted listing f10 comes before f2.
std::vector<sftp::NameEntry> numbered(std::size_t from, std::size_t count) {
    std::vector<sftp::NameEntry> out;
    for (std::size_t i = from; i < from + count; ++i)
        out.push_back(name_entry("f" + std::to_string(i)));
    return out;
}

// 040755 is the directory type 0040000 with the access bits 0755.
sftp::Attributes directory_attrs() {
    sftp::Attributes a;
    a.permissions = 040755;
    return a;
}

} // namespace

TEST(EntryOrderTest, DirectoriesFirstThenLowerCaseFormsBytewise) {
    // The flags default to false, so a row that gives two names compares two files.
    struct Case {
        const char* before;
        const char* after;
        bool before_is_dir = false;
        bool after_is_dir = false;
    } cases[] = {
        {"z", "a", true, false}, // a directory before any file
        {"a", "B"},              // case does not count
        {"B", "C"},
        {"ab", "abc"},          // a proper prefix first
        {"ss", "\xC3\x9F"},     // "ß" stays itself and sorts after "ss" (0xC3 > 's')
        {"SS", "\xE1\xBA\x9E"}, // capital sharp s lower-cases to "ß"
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
         "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"}, // "ΟΔΟΣ" ends in final sigma
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9u"},   // "Été" is "été", before "éu"
        {"Zebra", "\xC3\xA4"},                // plain bytes, not a language's collation: "z" < "ä"
    };
    for (const auto& c : cases) {
        auto a = entry(c.before, c.before_is_dir);
        auto b = entry(c.after, c.after_is_dir);
        // Both directions are checked. An order that calls the pair equal fails here, and one that
        // puts each before the other fails on the next line.
        EXPECT_TRUE(files::entry_order(a, b)) << c.before << " before " << c.after;
        EXPECT_FALSE(files::entry_order(b, a)) << c.after << " not before " << c.before;
    }
    // A capital sigma at the end of a word becomes the final form CF 82, not CF 83. That is why
    // this name sorts before the one spelled with CF 83 in the table.
    EXPECT_EQ(files::lower_case_key("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
    EXPECT_EQ(files::lower_case_key("\xC4\xB0"), "i\xCC\x87") << "one character may become two";
}

TEST(EntryOrderTest, EqualFormsKeepTheServersOrder) {
    std::vector<files::Entry> entries = {entry("README"),  entry("b"),      entry("readme"),
                                         entry("z", true), entry("ReadMe"), entry("a")};
    // "README", "readme" and "ReadMe" share one lower-case form, so neither goes before the other
    // and they must stay as they came. This needs a stable sort; an unstable one could swap them.
    files::sort_entries(entries);
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"z", "a", "b", "README", "readme", "ReadMe"}));
}

TEST(ListingJsonTest, KeysInOrderAndAbsentAttributesAsNull) {
    files::Listing listing;
    sftp::Attributes full;
    full.size = 12;
    full.permissions = 0100644;
    full.mtime = 1700000000;
    // Set to show that the access time is left out: the expected text has no key for it.
    full.atime = 1;
    listing.entries.push_back(files::Entry::from("a \"b\"", full));
    // With no attributes at all, the size, time and permissions become null, while the two flags
    // are false rather than null.
    listing.entries.push_back(files::Entry::from("bare", {}));
    // JSON has no octal numbers, so the mode 0100644 appears as decimal 33188. The quotes inside
    // the first name are escaped.
    EXPECT_EQ(
        files::to_json(listing),
        R"({"entries":[{"name":"a \"b\"","size":12,"directory":false,"symlink":false,"modified":1700000000,)"
        R"("permissions":33188},{"name":"bare","size":null,"directory":false,"symlink":false,)"
        R"("modified":null,"permissions":null}],"truncated":false})");
}

TEST(EntryTypeTest, TheWholeTypeFieldDecides) {
    // The types share bits, so testing a single one misleads. A socket (0140000) and a block
    // device (0060000) both contain the directory's bit 0040000, and a symlink (0120000) contains
    // the regular file's 0100000. The field has to be compared as a whole. Without a mode, the
    // entry is neither directory nor symlink.
    struct Case {
        std::optional<std::uint32_t> mode;
        bool directory, symlink;
    } cases[] = {
        {040755, true, false},   {0100644, false, false},      {0120777, false, true},
        {0140755, false, false}, {0060660, false, false},      {0020620, false, false},
        {0010644, false, false}, {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        sftp::Attributes a;
        a.permissions = c.mode;
        auto e = files::Entry::from("x", a);
        // An absent mode is printed as 0 in the failure message, since the optional cannot be
        // dereferenced then.
        EXPECT_EQ(e.directory, c.directory) << (c.mode ? *c.mode : 0);
        EXPECT_EQ(e.symlink, c.symlink) << (c.mode ? *c.mode : 0);
    }
}

TEST(PathTest, RemotePathsAndCanonicalAnswers) {
    // The limit is inclusive: 4096 bytes pass and 4097 do not.
    EXPECT_TRUE(files::path_ok(std::string(4096, 'a')));
    EXPECT_FALSE(files::path_ok(std::string(4097, 'a')));
    EXPECT_FALSE(files::path_ok(""));
    // The length is passed so that the NUL stays in the string. Built from the bare literal it
    // would end at the NUL and be the acceptable "/a".
    EXPECT_FALSE(files::path_ok(std::string("/a\0b", 4)));
    // A path to be sent may be relative and hold ".." or doubled slashes; resolving those is left
    // to the server.
    EXPECT_TRUE(files::path_ok("../x//y"));
    for (const char* p : {"/", "/home/user", "/a b/c"})
        EXPECT_TRUE(files::is_canonical_path(p)) << p;
    // A canonical answer is stricter: absolute, with no empty, "." or ".." part, and with no slash
    // at the end unless it is the root itself.
    for (const char* p : {"/home/", "//x", "/a/./b", "/a/../b", "home", "", "/.."})
        EXPECT_FALSE(files::is_canonical_path(p)) << p;
    // This check lies between the other two: doubled and trailing slashes pass, as "//tmp/" shows.
    for (const char* p : {"/", "/tmp", "//tmp/", "/home/u s"})
        EXPECT_TRUE(files::valid_directory_path(p)) << p;
    // Relative paths, dot parts and control characters fail, the latter both as ESC (0x1B) and as
    // U+0085 in its two-byte form C2 85. The literal with ESC is split because a hex escape would
    // otherwise take in the "b" after it.
    for (const char* p : {"", "tmp", "/a/../b", "/a/.",
                          "/a\x1b"
                          "b",
                          "/a\xC2\x85"})
        EXPECT_FALSE(files::valid_directory_path(p)) << p;
}

TEST(RemoteFilesTest, AnEmptyDirectory) {
    Fake fake(FakeScript{});
    EXPECT_EQ(files::to_json(fake.list()), R"({"entries":[],"truncated":false})");
    // The handle is closed even though the directory had nothing to list.
    EXPECT_EQ(fake.server->count(PacketType::close), 1u);
}

TEST(RemoteFilesTest, TwoThousandEntriesAndOneMore) {
    for (std::size_t total : {2000u, 2001u}) {
        FakeScript script;
        // The middle page holds nothing but "." and "..", so it adds no entry and must not be
        // taken for the end. The last page brings 1000 or 1001 names, which makes 2000 or 2001
        // entries in all.
        script.pages = {numbered(0, 1000), {name_entry("."), name_entry("..")}, numbered(1000, total - 1000)};
        Fake fake(script);
        auto listing = fake.list();
        EXPECT_EQ(listing.entries.size(), 2000u);
        EXPECT_EQ(listing.truncated, total == 2001);
        // With 2001 the page holding the last one ends the listing; with 2000 the end is asked for.
        EXPECT_EQ(fake.server->count(PacketType::readdir), total == 2001 ? 3u : 4u);
        EXPECT_FALSE(fake.files->is_closed());
    }
}

TEST(RemoteFilesTest, NoReadAfterThePageThatTruncates) {
    FakeScript script;
    // The first page alone passes the limit of 2000. The second exists so that a client that reads
    // on would be seen in the count.
    script.pages = {numbered(0, 2001), numbered(3000, 5)};
    Fake fake(script);
    auto listing = fake.list();
    EXPECT_TRUE(listing.truncated);
    EXPECT_EQ(fake.server->count(PacketType::readdir), 1u);
}

TEST(RemoteFilesTest, ThePageBudgetCountsTheEndOfDirectory) {
    // The budget is 256 requests. 255 pages and the end answer use it up exactly, while 256 pages
    // use it up before the end has been seen, and the listing fails.
    for (std::size_t names : {255u, 256u}) {
        FakeScript script;
        // Each page holds one name, and the first is ".", which is not listed. So 255 pages give
        // 254 entries.
        for (std::size_t i = 0; i < names; ++i)
            script.pages.push_back({name_entry(i == 0 ? "." : "f" + std::to_string(i))});
        Fake fake(script);
        if (names == 255) {
            EXPECT_EQ(fake.list().entries.size(), 254u);
        } else {
            EXPECT_EQ(fake.list_error(), "Directory page budget exceeded");
        }
        // The count is the same for both: the failing listing stops at the budget and does not
        // send request 257.
        EXPECT_EQ(fake.server->count(PacketType::readdir), 256u);
        EXPECT_EQ(fake.server->count(PacketType::close), 1u) << "the handle is closed after a failure too";
        EXPECT_FALSE(fake.files->is_closed());
    }
}

TEST(RemoteFilesTest, NamesTheListingRefusesOrKeeps) {
    // One name with a slash, with a NUL or above 4096 bytes fails the whole listing. An empty
    // name, "." and ".." are dropped without an error, and a byte that is not UTF-8 is shown as
    // U+FFFD.
    struct Case {
        std::vector<std::vector<sftp::NameEntry>> pages;
        std::string result; // error, or the names in order
    } cases[] = {
        {{{name_entry("a/b")}}, "Invalid filename received"},
        {{{name_entry(std::string("a\0b", 3))}}, "Invalid filename received"},
        {{{name_entry(std::string(4097, 'n'))}}, "Invalid filename received"},
        {{{name_entry("..."), name_entry(".hidden"), name_entry(""), name_entry("."), name_entry("..")}},
         "|...|.hidden"},
        {{{name_entry("a\xFF"
                      "b")}},
         "a\xEF\xBF\xBD"
         "b"},
        // Past the entry that truncated, the rest of the page is not looked at.
        {{numbered(0, 2001), {}}, "truncated"},
    };
    // Adds a name that would fail the listing if it were looked at, behind the 2001 entries of the
    // truncating case. The expected "truncated" shows that the loop over the page stops before it.
    cases[5].pages[0].push_back(name_entry("a/b"));
    for (const auto& c : cases) {
        FakeScript script;
        script.pages = c.pages;
        Fake fake(script);
        std::string got;
        try {
            auto listing = fake.list();
            if (listing.truncated)
                got = "truncated";
            else
                for (std::size_t i = 0; i < listing.entries.size(); ++i)
                    got += (i ? "|" : "") + listing.entries[i].name;
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result);
        // A bad name fails the operation, but the SFTP session stays usable.
        EXPECT_FALSE(fake.files->is_closed());
    }
}

TEST(RemoteFilesTest, ALongNameOfExactlyTheLimitIsListed) {
    FakeScript script;
    // The counterpart of the 4097-byte name refused above: the limit itself is still allowed.
    script.pages = {{name_entry(std::string(4096, 'n'))}};
    Fake fake(script);
    // at() throws on an empty listing, where an index would be undefined behaviour.
    EXPECT_EQ(fake.list().entries.at(0).name.size(), 4096u);
}

TEST(RemoteFilesTest, WhichFailuresRetireTheSftpSession) {
    struct Case {
        const char* what;
        FakeScript script;
        std::string path;
        std::string error;
        bool retired;
    };
    // These three scripts have no pages. The first two set the status that a READDIR gets, the
    // third the answer to the CLOSE.
    FakeScript lost;
    lost.readdir_status = StatusCode::connection_lost;
    FakeScript denied;
    denied.readdir_status = StatusCode::permission_denied;
    FakeScript bad_close;
    bad_close.close_status = StatusCode::failure;
    // A missing directory or a denied page concerns one path, and the SFTP session lives on. A
    // lost connection or a failed close retires it. The empty path is refused by the path check.
    // The words after the colon are the message sent with the status.
    Case cases[] = {
        {"missing directory", {}, "/missing", "No such file: No such file", false},
        {"status 3 on a page", denied, "/d", "Permission denied: end", false},
        {"status 7 on a page", lost, "/d", "Connection lost: end", true},
        {"a close that fails", bad_close, "/d", "Failure: closed", true},
        {"invalid path", {}, "", "Invalid remote path", false},
    };
    for (auto& c : cases) {
        Fake fake(c.script);
        // The listing has to run first, because the two checks below look at the state it leaves
        // behind.
        EXPECT_EQ(fake.list_error(c.path), c.error) << c.what;
        EXPECT_EQ(fake.files->is_closed(), c.retired) << c.what;
        // Retiring reaches the client underneath as well, so both layers must agree.
        EXPECT_EQ(fake.files->raw().is_closed(), c.retired) << c.what;
    }
}

TEST(RemoteFilesTest, SlowPagesMeetTheDeadlineAtAPageBoundary) {
    FakeScript script;
    // Four pages at 150 ms each need at least 600 ms, so the listing cannot finish within its 250
    // ms. The first page comes at about 150 ms and the second at about 300 ms, where the overrun
    // is noticed.
    script.pages = {numbered(0, 1), numbered(1, 1), numbered(2, 1), numbered(3, 1)};
    script.page_delay = std::chrono::milliseconds(150);
    Fake fake(script, std::chrono::milliseconds(250));
    EXPECT_EQ(fake.list_error(), "SFTP operation deadline exceeded");
    // Unlike the page budget, a missed deadline retires the SFTP session.
    EXPECT_TRUE(fake.files->is_closed());
    // The deadline falls during the second page; a slow machine may reach it during the first, never later.
    EXPECT_GE(fake.server->count(PacketType::readdir), 1u);
    EXPECT_LE(fake.server->count(PacketType::readdir), 2u);
    // A holder of the retired SFTP session gets nothing more through it, and is told why.
    EXPECT_EQ(fake.list_error(), "The server did not answer in time; try again");
}

TEST(RemoteFilesTest, RealpathAnswers) {
    auto file_attrs = [] {
        sftp::Attributes a;
        a.permissions = 0100644;
        return a;
    };
    auto socket_attrs = [] {
        sftp::Attributes a;
        a.permissions = 0140755;
        return a;
    };
    // The names are what the server answers to REALPATH and the attributes what it answers to
    // STAT; both steps must succeed. Exactly one name is accepted, so none and two are both
    // ambiguous. An empty name fails the general path check before the canonical one. Attributes
    // without a mode do not prove a directory, so that path is refused too.
    struct Case {
        std::vector<std::string> names;
        sftp::Attributes stat;
        std::string result;
    } cases[] = {
        {{"/home/user"}, directory_attrs(), "/home/user"},
        {{"/"}, directory_attrs(), "/"},
        {{"/home/user/"}, directory_attrs(), "error: Server did not return a canonical absolute path"},
        {{"home"}, directory_attrs(), "error: Server did not return a canonical absolute path"},
        {{"/a/../b"}, directory_attrs(), "error: Server did not return a canonical absolute path"},
        {{""}, directory_attrs(), "error: Invalid remote path"},
        {{}, directory_attrs(), "error: Server returned an ambiguous remote path"},
        {{"/a", "/b"}, directory_attrs(), "error: Server returned an ambiguous remote path"},
        {{"/etc/passwd"}, file_attrs(), "error: Remote path is not a directory"},
        {{"/run/sock"}, socket_attrs(), "error: Remote path is not a directory"},
        {{"/x"}, {}, "error: Remote path is not a directory"},
    };
    for (const auto& c : cases) {
        FakeScript script;
        script.realpath_names = c.names;
        script.stat_attrs = c.stat;
        Fake fake(script);
        EXPECT_EQ(fake.realpath_result(), c.result);
        // Even an answer that breaks the rules fails just the one operation.
        EXPECT_FALSE(fake.files->is_closed());
    }
}

// Each listing takes about 600 ms (three READDIRs answered after 200 ms), longer than the deadline: the
// second one, waiting that long for the gate, only passes because its deadline counts from the gate.
TEST(RemoteFilesTest, TwoOperationsRunOneAfterTheOtherEachWithItsOwnDeadline) {
    FakeScript script;
    script.pages = {numbered(0, 1), numbered(1, 1)};
    script.page_delay = std::chrono::milliseconds(200);
    Fake fake(script, std::chrono::milliseconds(550));
    auto ex = fake.runner.runtime().executor();
    // Both are started before either is waited for, so the second finds the gate taken or competes
    // for it. The futures let the test thread block while the runtime runs the coroutines.
    auto first = asio::co_spawn(ex, fake.files->list("/d"), asio::use_future);
    auto second = asio::co_spawn(ex, fake.files->list("/d"), asio::use_future);
    EXPECT_EQ(first.get().entries.size(), 2u);
    EXPECT_EQ(second.get().entries.size(), 2u);
    using T = PacketType;
    // Two pages and the end answer make three READDIRs. The exact sequence shows that the gate is
    // held from OPENDIR to CLOSE, since requests of two interleaved listings would be mixed, and
    // that INIT is sent once for both.
    std::vector<T> one = {T::opendir, T::readdir, T::readdir, T::readdir, T::close};
    std::vector<T> expected = {T::init};
    expected.insert(expected.end(), one.begin(), one.end());
    expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(fake.server->requests(), expected);
}

// A server that leaves a request unanswered past the reply wait retires the SFTP session; the operations
// that waited for the gate meanwhile, and later holders of it, say that the server did not answer in time
// rather than only that the session closed, and send nothing.
TEST(RemoteFilesTest, OperationsBehindAnUnansweredRequestSayTheServerDidNotAnswerInTime) {
    FakeScript script;
    script.pages = {numbered(0, 1)};
    script.page_delay = std::chrono::milliseconds(2500);
    Fake fake(script);
    auto ex = fake.runner.runtime().executor();
    auto unanswered = asio::co_spawn(ex, fake.files->list("/d"), asio::use_future);
    // The first listing must already hold the gate when the others start, and a READDIR at the
    // server proves that it does. The loop gives up after 2 s, less than the 2.5 s for which the
    // page is held back.
    for (int i = 0; i < 200 && fake.server->count(PacketType::readdir) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto waiting = asio::co_spawn(ex, fake.files->realpath("/x"), asio::use_future);
    auto waiting_list = asio::co_spawn(ex, fake.files->list("/d"), asio::use_future);
    // get() throws again what the coroutine threw, and that is how the message reaches this
    // thread.
    auto sentence = [](auto& future) {
        try {
            future.get();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(sentence(unanswered), "Timeout");
    EXPECT_EQ(sentence(waiting), "The server did not answer in time; try again");
    EXPECT_EQ(sentence(waiting_list), "The server did not answer in time; try again");
    EXPECT_TRUE(fake.files->is_closed());
    // The single OPENDIR belongs to the first listing. The one that waited sent none, and the
    // waiting realpath did not reach the server either.
    EXPECT_EQ(fake.server->count(PacketType::opendir), 1u);
    EXPECT_EQ(fake.server->count(PacketType::realpath), 0u);
}

TEST(RemoteFilesTest, AnAbandonedOperationRetiresTheSftpSession) {
    FakeScript script;
    script.pages = {numbered(0, 1)};
    script.page_delay = std::chrono::milliseconds(500);
    Fake fake(script);
    // The limit of 100 ms ends the listing while its READDIR, answered after 500 ms, is still
    // open. The empty result below means that the time limit won.
    auto abandoned =
        fake.runner.run(async::with_timeout(fake.files->list("/d"), std::chrono::milliseconds(100)));
    EXPECT_FALSE(abandoned);
    // Nobody is left to take the late reply or close the directory handle, so the SFTP session is
    // given up rather than handed to the next operation.
    EXPECT_TRUE(fake.files->is_closed());
}

TEST(RemoteFilesTest, AnSftpSessionWhoseChannelEndedCountsAsClosed) {
    // Uses a bare socket pair instead of the scripted server, so that the test can end the channel
    // itself at a chosen moment.
    Runner runner;
    auto pair = socket_pair(runner.runtime().executor());
    // Started in the background because the client sends its INIT and then waits for a version,
    // which this same thread has to send below.
    auto start =
        asio::co_spawn(runner.runtime().executor(), sftp::Client::start(pair.stream), asio::use_future);
    ASSERT_TRUE(pair.peer->read());
    pair.peer->send(Peer::version(3));
    // get() comes after the version was sent; called earlier, it would wait for a reply this
    // thread had not yet given.
    auto files = files::RemoteFiles::create(start.get(), false, false);
    EXPECT_FALSE(files->is_closed());
    pair.peer->close();
    // The end of the channel is noticed on the runtime, not in close(), so the test polls for up
    // to 1 s.
    for (int i = 0; i < 100 && !files->is_closed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(files->is_closed());
    files::Operation operation(files);
    try {
        operation.check();
        ADD_FAILURE() << "check passed";
    } catch (const Error& e) {
        // The plain message, in contrast to "did not answer in time": here the channel ended and
        // no request had timed out.
        EXPECT_STREQ(e.what(), "SFTP session is closed");
    }
    operation.complete_result();
}

// A name that is not valid UTF-8 is listed decoded, with U+FFFD in place of its bad bytes; that text names
// another path. No operation sends it back, whatever the operation.
TEST(RemoteFilesTest, AnUndecodableNameIsNeverSentBackAsDecoded) {
    FakeScript script;
    script.pages = {{name_entry("a\xFF"
                                "b"),
                     name_entry("plain"), name_entry("caf\xEF\xBF\xBD")}};
    Fake fake(script);
    // This listing is also what makes the client remember the undecodable name. Without it the
    // refusals below would have no ground.
    EXPECT_EQ(names_of(fake.list().entries), (std::vector<std::string>{"a\xEF\xBF\xBD"
                                                                       "b",
                                                                       "caf\xEF\xBF\xBD", "plain"}));
    const std::string lossy = "/d/a\xEF\xBF\xBD"
                              "b";
    auto& files = *fake.files;
    // Taken after the listing, so the comparison after the loop covers the refused operations
    // alone.
    const auto before = fake.server->requests().size();
    // The name itself, a path below it, and the same name with a doubled and a trailing slash
    // ("/d//...b/"). The check must compare path parts, since a plain string comparison would let
    // the last two through.
    for (const auto& path : {lossy, lossy + "/inner", std::string("/d/") + "/a\xEF\xBF\xBD" + "b/"}) {
        EXPECT_EQ(fake.error_of(files.read_text(path)), files::kUndecodableName) << path;
        EXPECT_EQ(fake.error_of(files.download(path)), files::kUndecodableName) << path;
        EXPECT_EQ(fake.error_of(files.remove(path, false)), files::kUndecodableName) << path;
        EXPECT_EQ(fake.error_of(files.rename(path, "/d/x")), files::kUndecodableName) << path;
        // The target of a rename is checked like its source: the text could overwrite or create a
        // different file than the one shown.
        EXPECT_EQ(fake.error_of(files.rename("/d/plain", path)), files::kUndecodableName) << path;
        EXPECT_EQ(fake.error_of(files.duplicate(path, "/d/x")), files::kUndecodableName) << path;
        EXPECT_EQ(fake.error_of(files.mkdir(path)), files::kUndecodableName) << path;
        EXPECT_EQ(fake.error_of(files.upload_new(path, {})), files::kUndecodableName) << path;
        EXPECT_EQ(fake.error_of(files.list(path)), files::kUndecodableName) << path;
        EXPECT_EQ(fake.error_of(files.realpath(path)), files::kUndecodableName) << path;
        EXPECT_EQ(fake.error_of(files.save_text(path, "x", std::string(64, '0'))), files::kUndecodableName)
            << path;
    }
    EXPECT_EQ(fake.server->requests().size(), before) << "a refused operation sent a request";
    // A name that really holds U+FFFD, and the same decoded name in a directory where it was not met
    // undecodable, go to the server.
    EXPECT_NE(fake.error_of(files.remove("/d/caf\xEF\xBF\xBD", false)), files::kUndecodableName);
    EXPECT_NE(fake.error_of(files.remove("/e/a\xEF\xBF\xBD"
                                         "b",
                                         false)),
              files::kUndecodableName);
    // Both removals reached the server, which the differing error texts alone would not prove.
    EXPECT_EQ(fake.server->count(PacketType::remove), 2u);
}

TEST(RemoteFilesTest, AResolvedPathThatIsNotValidUtf8IsRefused) {
    FakeScript script;
    // A raw 0xFF in the server's answer: the resolved path could not be shown and later sent back
    // unchanged.
    script.realpath_names = {"/home/\xFFuser"};
    script.stat_attrs = directory_attrs();
    Fake fake(script);
    EXPECT_EQ(fake.realpath_result(), std::string("error: ") + files::kUndecodableName);
    // For the same answer this call gives an empty optional, where realpath throws.
    EXPECT_EQ(fake.runner.run(fake.files->resolve_unguarded("/proc/1/cwd")), std::nullopt);
    // The answer is refused before its type is asked for, so no STAT goes out in either call.
    EXPECT_EQ(fake.server->count(PacketType::stat), 0u);
}

TEST(UndecodableNamesTest, ALaterListingReplacesAndTheOldestDirectoriesGoFirst) {
    files::UndecodableNames names;
    const std::string bad = "\xEF\xBF\xBD";
    // Recorded with a trailing slash and asked without one, and replaced below under "/d": the
    // spellings must count as one directory.
    names.record("/d/", {bad});
    EXPECT_TRUE(names.reaches_one("/d/" + bad));
    EXPECT_TRUE(names.reaches_one("/d/" + bad + "/deeper/x"));
    // The match covers a whole path part, so a longer name that merely starts with the bad one is
    // free.
    EXPECT_FALSE(names.reaches_one("/d/" + bad + "x"));
    // A later listing of the directory without bad names clears what was remembered for it.
    names.record("/d", {});
    EXPECT_FALSE(names.reaches_one("/d/" + bad));

    names.record("/", {bad});
    EXPECT_TRUE(names.reaches_one("/" + bad));
    std::vector<std::string> many;
    // Fills the bound exactly. Together with the one name under "/" it is exceeded by one, so the
    // directory recorded first has to go.
    for (std::size_t i = 0; i < files::kRememberedUndecodableNames; ++i)
        many.push_back(bad + std::to_string(i));
    names.record("/many", many);
    EXPECT_FALSE(names.reaches_one("/" + bad)) << "the oldest directory is forgotten past the bound";
    EXPECT_TRUE(names.reaches_one("/many/" + bad + "0"));
    // One more name passes the bound again. Now "/many" is the oldest, and it is forgotten
    // although a single name is too many.
    names.record("/one", {bad});
    EXPECT_FALSE(names.reaches_one("/many/" + bad + "0"));
    EXPECT_TRUE(names.reaches_one("/one/" + bad));
}
