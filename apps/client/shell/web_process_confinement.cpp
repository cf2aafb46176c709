#include "web_process_confinement.hpp"

#include "tolvane/vault/storage_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvane::shell {

namespace {
constexpr std::string_view kCacheFolder = "cache folder";
} // namespace

const char* const kNoSandboxSentence =
    "The page runs without its sandbox: bubblewrap cannot create its namespaces on this system.";

std::vector<std::string> sandbox_probe_command(const std::string& bwrap) {
    return {bwrap,
            "--unshare-user-try",
            "--unshare-pid",
            "--unshare-net",
            "--unshare-ipc",
            "--unshare-uts",
            "--die-with-parent",
            "--ro-bind",
            "/",
            "/",
            "--proc",
            "/proc",
            "--dev",
            "/dev",
            "true"};
}

namespace {

std::string find_bwrap() {
    for (const char* candidate : {"/usr/bin/bwrap", "/bin/bwrap"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

// Starts `command` with its output discarded; its process id, or -1 when it could not be started.
pid_t spawn_quietly(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& arg : command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// True when the process `pid` exits with status 0.
bool exits_cleanly(pid_t pid) {
    if (pid < 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The probe's process while it runs unanswered; -1 when it could not be started.
std::optional<pid_t> running_probe;

pid_t spawn_probe() {
    const std::string bwrap = find_bwrap();
    return bwrap.empty() ? -1 : spawn_quietly(sandbox_probe_command(bwrap));
}

int drop_group_and_other(const char* path, const struct stat* st, int kind, struct FTW*) {
    if (kind != FTW_SL && kind != FTW_SLN && (st->st_mode & 077) != 0)
        ::chmod(path, st->st_mode & 07700);
    return 0;
}

} // namespace

const std::optional<std::string>& user_cache_home() {
    static const std::optional<std::string> saved = [] {
        const char* value = std::getenv("XDG_CACHE_HOME");
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }();
    return saved;
}

void use_own_cache_folder() {
    // As GLib reads it: an absolute XDG_CACHE_HOME, otherwise ~/.cache.
    const std::optional<std::string>& user = user_cache_home();
    std::filesystem::path base;
    if (user && std::filesystem::path(*user).is_absolute()) {
        base = *user;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home != '/')
            return; // GLib would fall back on the password database; nothing of ours to confine to
        base = std::filesystem::path(home) / ".cache";
    }
    const std::filesystem::path own = prepare_own_cache_folder(base);
    ::setenv("XDG_CACHE_HOME", own.c_str(), 1);
}

std::filesystem::path prepare_own_cache_folder(const std::filesystem::path& base) {
    const std::filesystem::path own = base / "tolvane-ssh" / "app";
    // As the data folder: the web process writes where the folder leads, so neither a link nor a folder
    // above it that another account can change (and so swap for a link) is taken. Checked again once made.
    vault::storage::files::check_folder_place(own, kCacheFolder);
    make_owner_only(own);
    vault::storage::files::check_folder_place(own, kCacheFolder);
    return own;
}

void start_sandbox_probe() {
    if (!running_probe)
        running_probe = spawn_probe();
}

bool sandbox_can_start() {
    const pid_t probe = running_probe ? *running_probe : spawn_probe();
    running_probe.reset();
    return exits_cleanly(probe);
}

void make_owner_only(const std::filesystem::path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            ::nftw(dir.c_str(), drop_group_and_other, 16, FTW_PHYS);
        return;
    }
    std::filesystem::path partial;
    for (const std::filesystem::path& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0)
            ::chmod(partial.c_str(), 0700);
    }
}

} // namespace tolvane::shell
