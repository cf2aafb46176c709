// The result export's report and its file: what the sixteen lines hold, which locations are refused, and
// that the target is either fully replaced or left as it was.
#include "../test_support.hpp"
#include "tolvane/app/agents/result_export.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/testing/errors.hpp"
#include "tolvane/vault/storage.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::app::agents;
using tolvane::app::test::read_file;
using tolvane::app::test::TempDir;
using tolvane::app::test::write_file;
namespace fs = std::filesystem;

using tolvane::testing::error_of;

namespace {

// The command holds a backslash followed by 't' as two characters and also a real newline, so a
// report that escaped or unescaped text would differ. Passing nullopt gives a run whose exit
// status is not known.
Record finished(std::optional<std::uint32_t> exit_status = 3) {
    Record r;
    r.id = std::string(32, 'a');
    r.host_id = std::string(32, 'b');
    r.host_label = "web";
    r.address = "127.0.0.1:2222";
    r.action = Action{Action::Execute{std::string(32, 'c'), "printf 'a\\tb'\nexit 3", 10}};
    r.state = "completed";
    r.created_at = 1700000000;
    Execution e;
    e.state = "completed";
    e.stdout_text = "line one\nline two";
    e.stderr_text = "warn";
    e.exit_status = exit_status;
    r.result = e;
    r.origin = "user";
    return r;
}

// Sorted because directory iteration has no fixed order. Comparing the whole listing also catches
// a temporary file left behind under a name the test does not know.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The returned number is the errno the step fails with, and 0 lets it go on. Failing at Move alone
// means the steps before it really take place, so there is something to tidy up.
int fail_at_move(vault::storage::Step step) {
    return step == vault::storage::Step::Move ? EIO : 0;
}

} // namespace

TEST(AgentExport, ReportHoldsTheSixteenItemsInOrder) {
    // Sixteen items make eighteen printed lines here, because the command and the standard output
    // each hold a newline of their own. The blank separators count as items.
    EXPECT_EQ(std::string(report_text(finished()).view()), "SSH command result\n"
                                                           "Host: web\n"
                                                           "Address: 127.0.0.1:2222\n"
                                                           "Requested at (Unix seconds, UTC): 1700000000\n"
                                                           "State: completed\n"
                                                           "Exit status: 3\n"
                                                           "Output truncated: false\n"
                                                           "\n"
                                                           "Command:\n"
                                                           "printf 'a\\tb'\nexit 3\n"
                                                           "\n"
                                                           "Standard output:\n"
                                                           "line one\nline two\n"
                                                           "\n"
                                                           "Standard error:\n"
                                                           "warn\n");
}

// Only the record's state is changed, while the result inside still says "completed", so the
// report must take its state from the record. An action without a command leaves an empty line:
// one newline ends the heading, one the empty command and one the separator.
TEST(AgentExport, ReportOfUnknownExitTruncatedNonExecuteAction) {
    Record r = finished(std::nullopt);
    r.result->truncated = true;
    r.state = "unknown";
    r.action = Action{Action::Connect{std::string(32, 'b')}};
    const std::string text(report_text(r).view());
    EXPECT_NE(text.find("\nState: unknown\nExit status: unknown\nOutput truncated: true\n\nCommand:\n\n\n"),
              std::string::npos)
        << text;
}

TEST(AgentExport, WritesAPrivateFileAndReplacesAnOldOne) {
    TempDir dir;
    // The upper-case extension is deliberate: it has to be accepted like ".txt".
    const fs::path target = dir.path() / "out.TXT";
    write_file(target, "older and longer content that must not survive the replacement\n");
    ::chmod(target.c_str(), 0644);
    // With a mask of 0 the process strips no permission bits, so the 0600 checked below has to
    // come from save_export itself and not from the environment. The mask belongs to the whole
    // process, so the old one is put back straight after.
    const mode_t old_mask = ::umask(0);
    save_export(target, finished());
    ::umask(old_mask);
    EXPECT_EQ(read_file(target), std::string(report_text(finished()).view()));
    // lstat looks at the name itself, so a link put in place of the file would not pass for it.
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.TXT"});
}

TEST(AgentExport, RefusedLocationsLeaveEverythingAsItWas) {
    TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere.txt";
    write_file(elsewhere, "keep");
    // The link and the folder both end in ".txt", so they pass the name check and reach the check
    // of what kind of file they are.
    fs::create_symlink(elsewhere, dir.path() / "link.txt");
    fs::create_directory(dir.path() / "folder.txt");
    // Paired with an acceptable path below, so that the missing result is the one reason left for
    // refusal.
    Record no_result = finished();
    no_result.result.reset();
    // In the cases, ".txt" counts as a name without an extension, as std::filesystem sees it, and
    // "relative.txt" has the right ending but is not absolute.
    struct Case {
        fs::path path;
        Record record;
        std::string error;
    } cases[] = {
        {dir.path() / "out.text", finished(), "Choose a local .txt file for the result"},
        {dir.path() / "out", finished(), "Choose a local .txt file for the result"},
        {dir.path() / ".txt", finished(), "Choose a local .txt file for the result"},
        {"relative.txt", finished(), "Choose a local .txt file for the result"},
        {dir.path() / "link.txt", finished(), "Choose a regular file, not a link or folder"},
        {dir.path() / "folder.txt", finished(), "Choose a regular file, not a link or folder"},
        {dir.path() / "new.txt", no_result, "This request has no command output"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { save_export(c.path, c.record); }), c.error) << c.path;
    // Still "keep", so nothing was written through the link either.
    EXPECT_EQ(read_file(elsewhere), "keep");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"elsewhere.txt", "folder.txt", "link.txt"}));
}

TEST(AgentExport, AFailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
    TempDir dir;
    const fs::path target = dir.path() / "out.txt";
    write_file(target, "previous report");
    // The hook is global, so it has to be cleared before anything else saves. error_of gives the
    // failure back as text, which lets the clearing line run.
    vault::storage::set_fault_hook(fail_at_move);
    const std::string error = error_of([&] { save_export(target, finished()); });
    vault::storage::set_fault_hook(nullptr);
    // Just checked for being there, since the wording belongs to the system.
    EXPECT_NE(error, "");
    EXPECT_EQ(read_file(target), "previous report");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.txt"});
}

TEST(AgentExport, AMissingFolderIsTheSystemsErrorAndCreatesNothing) {
    TempDir dir;
    // The empty listing afterwards shows that the absent folder is not made on the way.
    EXPECT_NE(error_of([&] { save_export(dir.path() / "absent" / "out.txt", finished()); }), "");
    EXPECT_TRUE(entries(dir.path()).empty());
}
