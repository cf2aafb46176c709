/*
 * Runs StagedDownload against a real temporary folder, with the test standing in for the engine by
 * writing to staged_file(). A test then calls complete() or lets the object go out of scope, and
 * judges the result by the target's content, its permission bits and the number of entries left in
 * the folder. The fixture gives each test a folder of its own, so that count covers only what the
 * test and the staging put there.
 */
#include "download_staging.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/testing/files.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::shell {
namespace {

namespace fs = std::filesystem;

// lstat reads a link itself, so a link at the path is not mistaken for the file behind it. The
// mask keeps the setuid, setgid and sticky bits, so a match with 0600 also shows those are clear.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes. Setting the mode explicitly keeps the umask from altering it.
void write_file(const fs::path& path, const std::string& text, unsigned mode) {
    std::ofstream(path) << text;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

using tolvane::testing::read_file;

class DownloadStaging : public ::testing::Test {
protected:
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    tolvane::testing::TempDir made{"tolvane-staging-"};
    // Must stay declared after made, whose path it reads during construction.
    fs::path folder = made.path();
};

// The engine writes world-readable files; what lands at the target is owner-only, and the staging folder
// keeps the data from everyone else while it is written.
TEST_F(DownloadStaging, CompletedDownloadIsOwnerOnlyAtTheTargetWithNothingLeftBeside) {
    fs::path target = folder / "tolvane-ssh-vault.json";
    {
        StagedDownload staged(target);
        EXPECT_EQ(staged.staged_file().filename(), target.filename());
        EXPECT_EQ(mode_of(staged.staged_file().parent_path()), 0700u);
        write_file(staged.staged_file(), "{\"vault\":1}", 0644);
        staged.complete();
    }
    EXPECT_EQ(read_file(target), "{\"vault\":1}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(DownloadStaging, ReplacingAWorldReadableFileLeavesItOwnerOnly) {
    fs::path target = folder / "export.json";
    write_file(target, "old", 0644);
    StagedDownload staged(target);
    write_file(staged.staged_file(), "new", 0644);
    staged.complete();
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
}

// A failed or cancelled download (never completed) leaves the folder as it was, an existing file intact.
TEST_F(DownloadStaging, UncompletedDownloadLeavesNothingAndKeepsTheOldFile) {
    fs::path target = folder / "export.json";
    write_file(target, "old", 0600);
    {
        StagedDownload staged(target);
        write_file(staged.staged_file(), "partial", 0644);
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(DownloadStaging, CompletingWithoutTheEngineFileFailsAndCleansUp) {
    StagedDownload staged(folder / "export.json");
    EXPECT_THROW(staged.complete(), Error);
    // The object is still alive here, so complete() itself has to clear the staging folder before
    // it throws; the destructor has not run yet.
    EXPECT_EQ(entries(), 0u);
}

TEST_F(DownloadStaging, AFolderThatCannotBeWrittenIsAClearError) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    // Without the write bit the folder can still be listed and entered, but nothing can be created
    // in it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    try {
        StagedDownload staged(folder / "export.json");
        FAIL() << "staged in a read-only folder";
    } catch (const Error& e) {
        EXPECT_NE(e.sentence().find(folder.string()), std::string::npos) << e.sentence();
    }
}

TEST_F(DownloadStaging, AMissingFolderIsAClearError) {
    EXPECT_THROW(StagedDownload(folder / "missing" / "export.json"), Error);
}

} // namespace
} // namespace tolvane::shell
