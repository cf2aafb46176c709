#include "tolvane/app/workspace/preferences.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/random.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::app {

namespace {

constexpr std::string_view kAutoLock = "autoLockMinutes";
constexpr std::string_view kDisconnect = "disconnectOnLock";

// The system's error text as the user sees it elsewhere: "No such file or directory (os error 2)".
std::string system_text(int err) {
    return format("{} (os error {})", std::strerror(err), err);
}

class Descriptor {
public:
    explicit Descriptor(int fd)
        : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Reads at most `limit + 1` bytes, enough to tell an oversized file from one at the limit.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw Error(system_text(errno));
    }
    std::string content;
    std::array<char, 512> chunk{};
    while (content.size() <= limit) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error(system_text(errno));
        }
        if (n == 0)
            break;
        content.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return content;
}

std::string temporary_name() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, 6> bytes{};
    std::string name = ".tmp";
    fill_random(bytes);
    // 62 does not divide 256; the slight bias is irrelevant for a temporary name.
    for (auto b : bytes)
        name.push_back(kAlphabet[b % kAlphabet.size()]);
    return name;
}

// Locks the new temporary file at `fd`; false when `path` no longer names it.
bool lock_as_live_temporary(int fd, const std::filesystem::path& path) {
    if (::flock(fd, LOCK_EX) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        ::close(fd);
        throw Error(system_text(error));
    }
    struct stat named, opened;
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error(system_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

Preferences Preferences::read(const json::Value& value) {
    json::ObjectReader reader(value, "Preferences", {kAutoLock, kDisconnect});
    Preferences prefs;
    prefs.auto_lock_minutes = reader.optional_u16(kAutoLock);
    prefs.disconnect_on_lock = reader.boolean(kDisconnect);
    return prefs;
}

std::string Preferences::to_json() const {
    std::string out;
    json::Writer(out)
        .begin_object()
        .key(kAutoLock)
        .optional_unsigned(auto_lock_minutes)
        .key(kDisconnect)
        .boolean(disconnect_on_lock)
        .end_object();
    return out;
}

void Preferences::check_interval() const {
    if (!auto_lock_minutes)
        return;
    switch (*auto_lock_minutes) {
    case 5:
    case 15:
    case 30:
    case 60:
        return;
    default:
        throw Error("Choose a supported auto-lock interval");
    }
}

Preferences Preferences::load(const std::filesystem::path& path) {
    auto content = read_bounded(path, kPreferencesFileLimit);
    if (!content)
        return Preferences{};
    if (content->size() > kPreferencesFileLimit)
        throw Error("Preferences file exceeds limit");
    Preferences prefs = read(json::parse(*content));
    prefs.check_interval();
    return prefs;
}

void Preferences::save(const std::filesystem::path& path) const {
    check_interval();
    const std::string content = to_json();
    const auto directory = path.parent_path();

    // The vault's store removes temporary files of this name pattern that no one holds locked (left by a
    // killed writer): the new file is locked until its rename, and a name such a cleanup took in the
    // moment before the lock is given up for another.
    std::filesystem::path temporary;
    int raw = -1;
    while (raw < 0) {
        temporary = directory / temporary_name();
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST)
            throw Error(format("{} at path \"{}\"", system_text(errno), temporary.string()));
        if (raw >= 0 && !lock_as_live_temporary(raw, temporary)) {
            ::close(raw);
            raw = -1;
        }
    }
    Descriptor fd(raw);
    try {
        try {
            write_all(fd.get(), content);
        } catch (const Error& e) {
            throw Error(format("{} at path \"{}\"", e.what(), temporary.string()));
        }
        if (::fsync(fd.get()) != 0)
            throw Error(system_text(errno));
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw Error(system_text(errno));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

} // namespace tolvane::app
