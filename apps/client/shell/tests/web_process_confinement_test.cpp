/*
 * Runs the owner-only store and the cache folder's checks against real files in temporary folders
 * and compares permission bits afterwards. The store tests call `make_owner_only` directly, once
 * on a missing path and once on an existing tree. The cache test arranges a folder layout per
 * case, calls `prepare_own_cache_folder` on it, and expects either an owner-only folder or an
 * exact sentence with the tree left as it was. `mode_of` and `tree_of` look at links themselves,
 * so a change made through a link shows up on its target.
 */
#include "tolvane/common/error.hpp"
#include "tolvane/testing/temp_dir.hpp"
#include "web_process_confinement.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using tolvane::shell::make_owner_only;
using tolvane::testing::TempDir;

namespace {

// Uses lstat so that a link reports its own mode. The mask 07777 keeps the set-id and sticky bits
// along with the nine permission bits, so a comparison with 0700 also fails if one of those is
// set.
unsigned mode_of(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every entry below `root` (links not followed) with its mode.
std::map<std::string, unsigned> tree_of(const fs::path& root) {
    std::map<std::string, unsigned> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        tree[entry.path().string()] = mode_of(entry.path());
    return tree;
}

// The mode is set after the file is written, because the umask would otherwise trim the one it is
// created with.
void make_file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "x";
    fs::permissions(path, fs::perms(mode));
}

} // namespace

// With the umask at 0 nothing is masked out, so a folder made with the usual 0777 would stay open
// to everyone and fail here. The umask belongs to the whole process, so it is put back before the
// checks run.
TEST(WebViewStore, AMissingStoreIsMadeOwnerOnlyWithItsAncestorsWhateverTheUmask) {
    TempDir dir;
    const fs::path store = dir.path() / "cache" / "deeper" / "tolvane-ssh";
    const mode_t old_mask = ::umask(0);
    make_owner_only(store);
    ::umask(old_mask);
    // The store, `deeper` and `cache`, which were all missing before the call.
    for (const fs::path& made : {store, store.parent_path(), store.parent_path().parent_path()})
        EXPECT_EQ(mode_of(made), 0700u) << made;
}

// The owner's bits are kept and the rest cleared: 0775 becomes 0700 and 0664 becomes 0600, so
// files do not gain an execute bit.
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
    // chmod acts on a link's target, so a walk that did not skip this link would turn `outside`
    // from 0644 into 0600.
    fs::create_symlink(outside, store / "link");

    make_owner_only(store);
    EXPECT_EQ(mode_of(store), 0700u);
    EXPECT_EQ(mode_of(store / "localstorage"), 0700u);
    EXPECT_EQ(mode_of(store / "localstorage" / "app.sqlite3"), 0600u);
    EXPECT_EQ(mode_of(store / "salt"), 0600u);
    EXPECT_EQ(mode_of(outside), 0644u) << "a link was followed";
}

// The cache folder, whose target the web process's sandbox binds writable, is checked as the data folder
// is: a link there, or a folder above it that another account can change (and so swap for a link), is
// refused with one sentence and nothing is made or changed; a sticky folder open to all passes.
TEST(CacheFolder, IsCheckedAsTheDataFolderIs) {
    using tolvane::shell::prepare_own_cache_folder;
    // `arrange` is a plain function pointer, so the lambdas in the table capture nothing and get
    // `root` as an argument.
    struct Case {
        const char* name;
        // Builds the user's cache folder below `root`; returns it.
        fs::path (*arrange)(const fs::path& root);
        // The sentence's middle after "The cache folder <own>" (empty: accepted); `{}` is `root`.
        const char* refusal;
    };
    const Case cases[] = {
        {"missing", [](const fs::path& root) { return root / "home" / ".cache"; }, ""},
        {"a link as the folder",
         [](const fs::path& root) {
             fs::create_directories(root / "dot-ssh");
             // Group and other access is given on purpose: if the link were followed, this folder
             // would drop to 0700 and the comparison of the trees would show it.
             fs::permissions(root / "dot-ssh", fs::perms(0755));
             fs::create_directories(root / "cache" / "tolvane-ssh");
             fs::create_directory_symlink(root / "dot-ssh", root / "cache" / "tolvane-ssh" / "app");
             return root / "cache";
         },
         " is a link; use the folder itself, or another folder."},
        {"a file as the folder",
         [](const fs::path& root) {
             fs::create_directories(root / "cache" / "tolvane-ssh");
             make_file(root / "cache" / "tolvane-ssh" / "app", 0644);
             return root / "cache";
         },
         " is not a folder; move that file away or choose another folder."},
        {"inside a folder open to all",
         [](const fs::path& root) {
             fs::create_directories(root / "shared" / "cache");
             fs::permissions(root / "shared", fs::perms(0777));
             return root / "shared" / "cache";
         },
         " lies inside {}/shared, which other users can change; use a folder whose parent folders only you "
         "or root can change."},
        {"inside a folder its group can change",
         [](const fs::path& root) {
             fs::create_directories(root / "shared" / "cache");
             fs::permissions(root / "shared", fs::perms(0775));
             return root / "shared" / "cache";
         },
         " lies inside {}/shared, which other users can change; use a folder whose parent folders only you "
         "or root can change."},
        {"through a link into a folder open to all",
         [](const fs::path& root) {
             fs::create_directories(root / "open" / "cache");
             fs::permissions(root / "open", fs::perms(0777));
             // The base is reached as `via/cache`, yet the sentence must name `open`, the real
             // folder others can change. The link itself must not hide it.
             fs::create_directory_symlink(root / "open", root / "via");
             return root / "via" / "cache";
         },
         " lies inside {}/open, which other users can change; use a folder whose parent folders only you or "
         "root can change."},
        {"inside a sticky folder open to all",
         [](const fs::path& root) {
             fs::create_directories(root / "sticky" / "cache");
             // In a sticky folder other accounts cannot rename or delete entries they do not own,
             // so they cannot swap the cache folder for a link.
             fs::permissions(root / "sticky", fs::perms(01777));
             return root / "sticky" / "cache";
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Refusals can name resolved folders, as in the `via` case, so `root` must be free of
        // links too or the expected text would differ where the temporary folder is itself reached
        // through one.
        const fs::path root = fs::canonical(dir.path());
        const fs::path base = c.arrange(root);
        const fs::path own = base / "tolvane-ssh" / "app";
        // Taken after `arrange`, so the later comparison shows what the call did and not what the
        // case set up.
        const auto before = tree_of(root);
        // Stays empty when nothing is thrown, so a refusal that fails to happen is caught by the
        // sentence comparison below.
        std::string refused;
        try {
            EXPECT_EQ(prepare_own_cache_folder(base), own);
        } catch (const tolvane::Error& e) {
            refused = e.sentence();
        }
        if (*c.refusal == '\0') {
            EXPECT_EQ(refused, "");
            EXPECT_EQ(mode_of(own), 0700u);
            continue;
        }
        std::string middle = c.refusal;
        // For a root of /tmp/a, " lies inside {}/shared" becomes " lies inside /tmp/a/shared".
        // Sentences without the placeholder are compared as they stand.
        if (auto at = middle.find("{}"); at != std::string::npos)
            middle.replace(at, 2, root.string());
        EXPECT_EQ(refused, "The cache folder " + own.string() + middle);
        EXPECT_EQ(tree_of(root), before) << "a refused folder was made or changed";
    }
}
