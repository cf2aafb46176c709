#include "tolvane/vault/storage_files.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/random.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::vault::storage {
namespace {
std::atomic<FaultHook> fault_hook{nullptr};
} // namespace

void set_fault_hook(FaultHook hook) noexcept {
    fault_hook = hook;
}

std::filesystem::path lock_file_path(const std::filesystem::path& vault_path) {
    std::filesystem::path lock = vault_path;
    lock.replace_extension("vault.lock");
    return lock;
}

} // namespace tolvane::vault::storage

namespace tolvane::vault::storage::files {
namespace {

constexpr int kNameAttempts = 100;
constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::size_t kRandomPartLength = 6;

[[noreturn]] void fail_not_regular() {
    throw Error("Vault path is not a regular file");
}

// Words a failed system call of a write: errno `error` at `step`, on `file` (see Wording).
using Failure = std::function<Error(Step step, int error, const fs::path& file)>;

Error system_sentence(Step, int error, const fs::path&) {
    return Error(std::strerror(error));
}

Failure failure_of(const Wording& wording) {
    if (!wording.system_sentence)
        return system_sentence;
    return [&wording](Step step, int error, const fs::path& file) {
        return Error(wording.system_sentence(step, error, file));
    };
}

void checkpoint(Step step, const Failure& fail, const fs::path& file) {
    if (FaultHook hook = fault_hook.load())
        if (int error = hook(step))
            throw fail(step, error, file);
}

// Six characters drawn uniformly from the 62 of kNameAlphabet (bytes of 248 and above are redrawn).
std::string random_name_part() {
    std::string out;
    while (out.size() < kRandomPartLength) {
        unsigned char byte[16];
        fill_random(byte);
        for (unsigned char b : byte)
            if (b < 248 && out.size() < kRandomPartLength)
                out.push_back(kNameAlphabet[b % kNameAlphabet.size()]);
    }
    return out;
}

// Opens `path` without following a link at its last component and requires a regular file. A link there
// (ELOOP) or any other kind of file gives the store's own sentence.
Fd open_regular(const fs::path& path, int flags, mode_t mode = 0) {
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP)
            fail_not_regular();
        fail_system(errno);
    }
    Fd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        fail_system(errno);
    if (!S_ISREG(st.st_mode))
        fail_not_regular();
    return owned;
}

void lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            fail_system(errno);
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` still names the file open at `fd`.
bool names_open_file(const fs::path& path, int fd) noexcept {
    struct stat named, opened;
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && same_file(named, opened);
}

// ".tmp" and six characters of kNameAlphabet: the temporary files of our own writers.
bool is_temporary_name(std::string_view name) noexcept {
    if (name.size() != kTemporaryPrefix.size() + kRandomPartLength || !name.starts_with(kTemporaryPrefix))
        return false;
    name.remove_prefix(kTemporaryPrefix.size());
    return name.find_first_not_of(kNameAlphabet) == std::string_view::npos;
}

// Removes `path` if it is a regular file (never through a link) whose writer is gone: every writer holds
// its temporary file locked until the file is moved or removed, so one we can lock has been left by a
// process that was killed. Best effort: whatever is in doubt stays.
void remove_if_abandoned(const fs::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    Fd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return;
    if (names_open_file(path, fd))
        ::unlink(path.c_str());
}

// Clears the temporary files that killed saves left in the vault's directory. Runs under the vault's
// lock, where no save of this vault is under way; other writers' live files are locked and stay.
void remove_abandoned_temporaries(const fs::path& dir) noexcept {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr)
        return;
    while (const struct dirent* item = ::readdir(listing))
        if (is_temporary_name(item->d_name))
            remove_if_abandoned(dir / item->d_name);
    ::closedir(listing);
}

void remove_quietly(const fs::path& path) noexcept {
    ::unlink(path.c_str());
}

std::pair<Fd, fs::path> create_unique(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                                      const Failure& fail) {
    fs::path candidate;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        candidate = dir / (std::string(prefix) + random_name_part() + std::string(suffix));
        checkpoint(Step::CreateFile, fail, candidate);
        int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            Fd owned(fd);
            // Locked for as long as it is open, which tells a live file from one a killed writer left.
            // Should a cleanup have taken the new file in the moment before, the name is given up.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !names_open_file(candidate, fd))
                continue;
            // Exactly 0600 whatever the umask: the vault file inherits this mode.
            if (::fchmod(fd, 0600) != 0) {
                const int error = errno;
                ::unlink(candidate.c_str());
                throw fail(Step::CreateFile, error, candidate);
            }
            return {std::move(owned), std::move(candidate)};
        }
        if (errno != EEXIST && errno != EINTR)
            throw fail(Step::CreateFile, errno, candidate);
    }
    throw fail(Step::CreateFile, EEXIST, candidate);
}

void write_and_flush(int fd, std::string_view bytes, const Failure& fail, const fs::path& file) {
    checkpoint(Step::WriteFile, fail, file);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            throw fail(Step::WriteFile, errno, file);
        }
        done += static_cast<std::size_t>(wrote);
    }
    checkpoint(Step::FlushFile, fail, file);
    if (::fsync(fd) != 0)
        throw fail(Step::FlushFile, errno, file);
}

void flush_directory(const fs::path& dir, const Failure& fail) {
    checkpoint(Step::FlushDirectory, fail, dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw fail(Step::FlushDirectory, errno, dir);
    Fd owned(fd);
    if (::fsync(fd) != 0)
        throw fail(Step::FlushDirectory, errno, dir);
}

// Puts the temporary file in place; on failure the temporary file is gone.
void move_into_place(const fs::path& temporary, const fs::path& target, bool replace_existing,
                     const Failure& fail) {
    try {
        checkpoint(Step::Move, fail, temporary);
        if (replace_existing ? ::rename(temporary.c_str(), target.c_str()) != 0
                             : ::link(temporary.c_str(), target.c_str()) != 0)
            throw fail(Step::Move, errno, temporary);
    } catch (...) {
        remove_quietly(temporary);
        throw;
    }
    if (replace_existing)
        return;
    // The target name is taken: the move has happened. A temporary name left behind is only clutter.
    try {
        checkpoint(Step::RemoveTemporary, fail, temporary);
        ::unlink(temporary.c_str());
    } catch (const Error&) {
    }
}

// Creates a temporary file in `dir`, fills and flushes it, and moves it to `target`; on failure nothing of
// it is left.
void place_through_temporary(const fs::path& dir, const fs::path& target, std::string_view bytes,
                             bool replace_existing, const Wording& wording) {
    const Failure fail = failure_of(wording);
    auto create = [&] {
        return create_unique(dir, kTemporaryPrefix, "", fail);
    };
    auto [fd, temporary] =
        wording.create_context.empty() ? create() : with_context(wording.create_context, create);
    try {
        write_and_flush(fd.get(), bytes, fail, temporary);
    } catch (...) {
        remove_quietly(temporary);
        throw;
    }
    // Still open, so still locked until it is in place: the vault's cleanup of abandoned temporaries
    // leaves it alone.
    move_into_place(temporary, target, replace_existing, fail);
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::close() noexcept {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

namespace {

// Whether another account can change what `st` holds: not the user's own or root's, or writable by group or
// others without the sticky bit (a sticky folder such as /tmp lets others add entries, not move ours).
bool others_can_change(const struct stat& st) noexcept {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

[[noreturn]] void fail_open_parent(std::string_view what, const fs::path& dir, const fs::path& parent) {
    throw Error(format("The {} {} lies inside {}, which other users can change; use a folder whose parent "
                       "folders only you or root can change.",
                       what, dir.string(), parent.string()));
}

// One folder on the way to the data folder as it is named. A link there is judged by its owner only: the
// folders it leads through are checked on the resolved path. Missing folders are made owner-only later.
void check_parent(std::string_view what, const fs::path& dir, const fs::path& parent) {
    struct stat st;
    if (::lstat(parent.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        fail_system(errno);
    }
    const bool changeable =
        S_ISLNK(st.st_mode) ? st.st_uid != ::geteuid() && st.st_uid != 0 : others_can_change(st);
    if (changeable)
        fail_open_parent(what, dir, parent);
}

// Every parent of the data folder, as OpenSSH checks the parents of ~/.ssh: whoever can change one of them
// can put another folder (or a link to one) in the data folder's place. Both the path as given and the one
// its links lead to are checked.
void check_parents(std::string_view what, const fs::path& dir) {
    auto check_each = [what, &dir](const fs::path& from) {
        for (fs::path parent = from;; parent = parent.parent_path()) {
            check_parent(what, dir, parent);
            if (parent == parent.parent_path())
                break;
        }
    };
    check_each(dir.parent_path());
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(dir.parent_path(), error);
    if (error)
        fail_system(error.value());
    check_each(resolved);
}

} // namespace

bool check_folder_place(const fs::path& dir, std::string_view what) {
    check_parents(what, dir);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return false;
        fail_system(errno);
    }
    const std::string name = dir.string();
    if (S_ISLNK(st.st_mode))
        throw Error(format("The {} {} is a link; use the folder itself, or another folder.", what, name));
    if (!S_ISDIR(st.st_mode))
        throw Error(
            format("The {} {} is not a folder; move that file away or choose another folder.", what, name));
    if (st.st_uid != ::geteuid())
        throw Error(format("The {} {} belongs to another user; use a folder of your own.", what, name));
    return true;
}

bool check_directory(const fs::path& dir) {
    if (!check_folder_place(dir, "data folder"))
        return false;
    const std::string name = dir.string();
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0)
        fail_system(errno);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw Error(
            format("The data folder {} can be changed by other users; make it owner-only (chmod 700 {}).",
                   name, name));
    return true;
}

void prepare_directory(const fs::path& dir) {
    if (check_directory(dir))
        return;
    // Each missing folder from the top down, owner-only whatever the umask; one made meanwhile by someone
    // else is checked like any existing one at the end.
    fs::path partial;
    for (const fs::path& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            if (::chmod(partial.c_str(), 0700) != 0)
                fail_system(errno);
        } else if (errno != EEXIST) {
            fail_system(errno);
        }
    }
    if (!check_directory(dir))
        fail_system(ENOENT);
}

void fail_system(int error) {
    throw Error(std::strerror(error));
}

void checkpoint(Step step) {
    checkpoint(step, system_sentence, {});
}

void refuse_symlink(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        fail_system(errno);
    }
    if (!S_ISREG(st.st_mode))
        fail_not_regular();
}

bool exists(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno != ENOENT)
        fail_system(errno);
    return false;
}

FileLock::FileLock(const fs::path& vault_path) {
    if (!vault_path.is_absolute() || !vault_path.has_filename())
        throw Error("Use an absolute vault file path");
    const fs::path dir = vault_path.parent_path();
    if (dir.empty())
        throw Error("Missing vault directory");
    prepare_directory(dir);
    const fs::path lock = lock_file_path(vault_path);
    refuse_symlink(lock);
    fd_ = open_regular(lock, O_RDWR | O_CREAT, 0600);
    lock_exclusive(fd_.get());
    refuse_symlink(vault_path);
    remove_abandoned_temporaries(dir);
}

std::string read(const fs::path& path) {
    refuse_symlink(path);
    // O_NONBLOCK: a FIFO swapped in after the check must not hang the open; regular files ignore it.
    Fd fd = open_regular(path, O_RDONLY | O_NONBLOCK);
    // Sized from fstat, but read to the end: the file may change under us. Never more than the limit + 1.
    constexpr std::size_t kReadLimit = kMaxFileBytes + 1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        fail_system(errno);
    std::string bytes;
    bytes.resize(std::min<std::size_t>(std::size_t(st.st_size) + 1, kReadLimit));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() == kReadLimit)
                break;
            bytes.resize(std::min(2 * bytes.size(), kReadLimit));
        }
        ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail_system(errno);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > kMaxFileBytes)
        throw Error("Vault exceeds size limit");
    bytes.resize(filled);
    return bytes;
}

std::pair<Fd, fs::path> create_unique(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    return create_unique(dir, prefix, suffix, system_sentence);
}

void write_and_flush(int fd, std::string_view bytes) {
    write_and_flush(fd, bytes, system_sentence, {});
}

void flush_directory(const fs::path& dir) {
    flush_directory(dir, system_sentence);
}

void write(const fs::path& path, std::string_view bytes, bool replace_existing) {
    if (bytes.size() > kMaxFileBytes)
        throw Error("Vault exceeds size limit");
    const fs::path dir = path.parent_path();
    if (dir.empty())
        throw Error("Missing vault directory");
    place_through_temporary(dir, path, bytes, replace_existing, {});
    try {
        flush_directory(dir);
    } catch (...) {
        // A new vault whose arrival was reported as a failure must not stay behind (its recovery key would
        // never reach the user). A replaced vault cannot be taken back; the store notices on its next save.
        if (!replace_existing) {
            remove_quietly(path);
            try {
                flush_directory(dir);
            } catch (const Error&) {
            }
        }
        throw;
    }
}

void replace(const fs::path& path, std::string_view bytes, const Wording& wording) {
    const fs::path dir = path.parent_path();
    if (dir.empty())
        throw Error("Missing directory");
    place_through_temporary(dir, path, bytes, true, wording);
    // The file is in place; its directory entry reaches the disk with the folder's flush.
    flush_directory(dir, failure_of(wording));
}

} // namespace tolvane::vault::storage::files
