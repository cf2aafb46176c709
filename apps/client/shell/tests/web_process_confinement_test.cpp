#include "tolvane/testing/temp_dir.hpp"
#include "web_process_confinement.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using tolvane::shell::make_owner_only;
using tolvane::testing::TempDir;

namespace {

unsigned mode_of(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void make_file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "x";
    fs::permissions(path, fs::perms(mode));
}

} // namespace

TEST(WebViewStore, AMissingStoreIsMadeOwnerOnlyWithItsAncestorsWhateverTheUmask) {
    TempDir dir;
    const fs::path store = dir.path() / "cache" / "deeper" / "tolvane-ssh";
    const mode_t old_mask = ::umask(0);
    make_owner_only(store);
    ::umask(old_mask);
    for (const fs::path& made : {store, store.parent_path(), store.parent_path().parent_path()})
        EXPECT_EQ(mode_of(made), 0700u) << made;
}

TEST(WebViewStore, AnOpenStoreLosesGroupAndOtherAccessWithoutFollowingLinks) {
    TempDir dir;
    const fs::path store = dir.path() / "tolvane-ssh";
    fs::create_directories(store / "localstorage");
    fs::permissions(store, fs::perms(0755));
    fs::permissions(store / "localstorage", fs::perms(0775));
    make_file(store / "localstorage" / "app.sqlite3", 0644);
    make_file(store / "salt", 0664);
    const fs::path outside = dir.path() / "outside";
    make_file(outside, 0644);
    fs::create_symlink(outside, store / "link");

    make_owner_only(store);
    EXPECT_EQ(mode_of(store), 0700u);
    EXPECT_EQ(mode_of(store / "localstorage"), 0700u);
    EXPECT_EQ(mode_of(store / "localstorage" / "app.sqlite3"), 0600u);
    EXPECT_EQ(mode_of(store / "salt"), 0600u);
    EXPECT_EQ(mode_of(outside), 0644u) << "a link was followed";
}
