#pragma once

#include "tolvane/common/async/mutex.hpp"
#include "tolvane/connection_core/files/listing.hpp"
#include "tolvane/connection_core/session/session.hpp"
#include "tolvane/connection_core/sftp/client.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::connection_core::files {

inline constexpr std::size_t kMaxRemotePath = 4096;
inline constexpr std::chrono::seconds kOperationDeadline{30};
inline constexpr std::chrono::seconds kOpeningBound{15};
inline constexpr std::chrono::seconds kDirectoryLookupBound{3};

// One SFTP session of an SSH session, shared by the session's cache and every file operation running on
// it. File operations take `gate` one at a time. A failure that leaves the SFTP session in doubt retires
// it for good (`closed`), and the next `session_files` opens a fresh one.
class RemoteFiles : public session::CachedFiles, public std::enable_shared_from_this<RemoteFiles> {
public:
    // `deadline` is what each operation may take (shorter in tests).
    static std::shared_ptr<RemoteFiles>
    create(std::shared_ptr<sftp::Client> raw, bool posix_rename, bool fsync,
           std::chrono::steady_clock::duration deadline = kOperationDeadline);

    sftp::Client& raw() const noexcept { return *raw_; }
    async::AsyncMutex& gate() noexcept { return gate_; }
    bool posix_rename() const noexcept { return posix_rename_; }
    bool fsync() const noexcept { return fsync_; }
    // Also true once the SFTP client ended by itself (its channel failed or closed): it can serve nothing
    // more.
    bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire) || raw_->is_closed(); }
    std::chrono::steady_clock::duration deadline() const noexcept { return deadline_; }

    // Marks the SFTP session closed and ends it.
    void retire() noexcept;

    // The session shut down: ends the SFTP session without marking it closed.
    boost::asio::awaitable<void> close() override;

    // CLOSE of a file or directory handle. Anything but a status OK retires the SFTP session and fails
    // with the client's error.
    boost::asio::awaitable<void> close_handle(std::string handle);

    // The directory's entries, directories first, then by name; at most 2000 of them.
    boost::asio::awaitable<Listing> list(std::string path);

    // The server's canonical absolute path of a directory.
    boost::asio::awaitable<std::string> realpath(std::string path);

    // One REALPATH sent straight on the SFTP session, beside whatever operation holds the gate: the one
    // name answered, else nullopt (any error, or another number of names). Not an operation: a late or
    // failed answer does not retire the SFTP session.
    boost::asio::awaitable<std::optional<std::string>> resolve_unguarded(std::string path);

private:
    RemoteFiles(std::shared_ptr<sftp::Client> raw, bool posix_rename, bool fsync,
                std::chrono::steady_clock::duration deadline)
        : raw_(std::move(raw))
        , posix_rename_(posix_rename)
        , fsync_(fsync)
        , deadline_(deadline) {}

    std::shared_ptr<sftp::Client> raw_;
    async::AsyncMutex gate_;
    bool posix_rename_;
    bool fsync_;
    std::chrono::steady_clock::duration deadline_;
    std::atomic<bool> closed_{false};
};

// One file operation, from the moment the gate is taken until just before it is released. Unless the
// operation reached `complete_result` with a result that does not hold a transport failure, its end
// retires the SFTP session: a request it left unanswered may still be under way.
class Operation {
public:
    explicit Operation(std::shared_ptr<RemoteFiles> files);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Fails with "SFTP operation deadline exceeded" (retiring the SFTP session) once the deadline passed,
    // or with "SFTP session is closed" when it is retired.
    void check();

    // Records how the operation ended; an error is passed as the exception it threw.
    void complete_result(std::exception_ptr error = nullptr) noexcept;

private:
    std::chrono::steady_clock::time_point started_;
    std::shared_ptr<RemoteFiles> files_;
    bool completed_ = false;
};

// 1 to 4096 bytes and no NUL, else "Invalid remote path".
bool path_ok(std::string_view path) noexcept;
void check_path(std::string_view path);

// The SFTP access of an SSH session: the cached one while it is open, else a new one (opened within
// 15 s) that replaces it in the cache. Fails with "Session is closed" for a closed session.
boost::asio::awaitable<std::shared_ptr<RemoteFiles>> session_files(std::shared_ptr<session::Session> session);

// `RemoteFiles::resolve_unguarded` on the session's SFTP access; nullopt when that cannot be had, and
// "Session is closed" when the session closed meanwhile.
boost::asio::awaitable<std::optional<std::string>>
resolve_unguarded(std::shared_ptr<session::Session> session, std::string path);

// The remote shell's current directory, best effort: nullopt when it is not known. Asks REALPATH of the
// shell's /proc entry directly on the SFTP session (within 3 s, raced against the session's token),
// beside any file operation holding the gate. "Session is closed" when the session is or becomes closed.
boost::asio::awaitable<std::optional<std::string>>
current_directory(std::shared_ptr<session::Session> session);

// A directory path fit to show as the current directory: absolute, at most 4096 bytes, no control
// characters, no "." or ".." component.
bool valid_directory_path(std::string_view path) noexcept;

// "/", or "/" followed by non-empty components none of which is "." or "..".
bool is_canonical_path(std::string_view path) noexcept;

// Whether the server announced `name` with the value exactly "1".
bool extension_enabled(const sftp::Client& client, std::string_view name);

} // namespace tolvane::connection_core::files
