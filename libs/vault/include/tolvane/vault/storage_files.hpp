#pragma once

#include "tolvane/vault/storage.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// File operations under the vault store: the lock, symbolic-link refusal, bounded reads and atomic writes.
// The application writes its other owner-only files (recovery key files) with the same pieces.
namespace tolvane::vault::storage::files {

namespace fs = std::filesystem;

// A descriptor closed on release.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept
        : fd_(fd) {}
    Fd(Fd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const noexcept { return fd_; }
    void close() noexcept;

private:
    int fd_ = -1;
};

// The system's own sentence for `error` (an errno value).
[[noreturn]] void fail_system(int error);

// Runs the test seam for `step`; throws its error like the system call would have.
void checkpoint(Step step);

// Nothing at `path`: fine. Something that is not a regular file: "Vault path is not a regular file".
void refuse_symlink(const fs::path& path);

// True when anything (a link included) exists at `path`.
bool exists(const fs::path& path);

// The vault's directory as the vault may be kept in: false when it does not exist; an error when it is
// a link or not a folder, not the user's own, or writable by group or others (another account could move,
// remove or roll back the vault), or when a folder above it (as named, and where its links lead) is not the
// user's or root's or is writable by group or others without the sticky bit, with a sentence naming the
// folder and what to change.
bool check_directory(const fs::path& dir);

// The checks of check_directory on where a folder of the application's own lies, its permissions aside:
// false when it does not exist; an error when it is a link or not a folder, not the user's own, or when a
// folder above it (as named, and where its links lead) is not the user's or root's or is writable by group
// or others without the sticky bit. The sentences name the folder as `what` ("data folder").
bool check_folder_place(const fs::path& dir, std::string_view what);

// Checks the directory, or creates it with every missing ancestor, each owner-only (0700) whatever the
// umask. An existing directory keeps its permissions.
void prepare_directory(const fs::path& dir);

// The exclusive lock on the vault's lock file, held until release. Also checks the path's form, prepares
// the directory (prepare_directory), refuses links at the lock file and at the vault path, and then removes
// the temporary files (".tmp" and 6 characters) that writers killed before their move left in the directory.
class FileLock {
public:
    explicit FileLock(const fs::path& vault_path);

private:
    Fd fd_;
};

// The vault file's bytes: at most kMaxFileBytes of a regular file opened without following links.
std::string read(const fs::path& path);

// Atomic write through an exclusive 0600 temporary file; `replace_existing` renames over the target,
// otherwise the target name is taken only while free (link, then unlink).
void write(const fs::path& path, std::string_view bytes, bool replace_existing);

// How `replace` words its failures; by default each failed system call gives the system's own sentence,
// as the vault's writes do.
struct Wording {
    // Wraps a failure to create the temporary file, when not empty.
    std::string create_context = {};
    // The sentence of a system call that failed with errno `error` at `step`. `file` is the temporary
    // file (for CreateFile the name tried), or the folder for FlushDirectory.
    std::function<std::string(Step step, int error, const fs::path& file)> system_sentence = {};
};

// Replaces the file at `path` atomically with an owner-only one: an exclusive 0600 temporary file beside it
// is written, flushed and renamed over whatever is at `path` (a link there is replaced, never followed),
// and removed on any failure; the directory is flushed last.
void replace(const fs::path& path, std::string_view bytes, const Wording& wording = {});

// Creates a new file "<prefix>XXXXXX<suffix>" in `dir` (6 characters of A-Z, a-z, 0-9), exclusively,
// mode 0600, and returns its descriptor and path. The descriptor holds an exclusive flock on the file: keep
// it open until a temporary file is moved into place or removed, so the vault's cleanup leaves it alone.
std::pair<Fd, fs::path> create_unique(const fs::path& dir, std::string_view prefix, std::string_view suffix);

// Writes all of `bytes` and flushes the file to stable storage.
void write_and_flush(int fd, std::string_view bytes);

// Flushes the directory entry changes of `dir` to stable storage.
void flush_directory(const fs::path& dir);

} // namespace tolvane::vault::storage::files
