#pragma once

#include "tolvane/common/async/mutex.hpp"
#include "tolvane/connection_core/files/content_sink.hpp"
#include "tolvane/connection_core/files/listing.hpp"
#include "tolvane/connection_core/files/text_file.hpp"
#include "tolvane/connection_core/files/undecodable_names.hpp"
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
#include <utility>
#include <vector>

namespace tolvane::connection_core::files {

inline constexpr std::size_t kMaxRemotePath = 4096;
inline constexpr std::chrono::seconds kOperationDeadline{30};
inline constexpr std::chrono::seconds kOpeningBound{15};
inline constexpr std::chrono::seconds kDirectoryLookupBound{3};
// What an operation says when the SFTP session it waited for was retired because the server did not answer
// in time: the next operation opens a fresh one, no reconnection needed.
inline constexpr const char* kUnansweredSentence = "The server did not answer in time; try again";
// Whole files move through memory: at most 16 MiB each way, in requests of 32 KiB with up to 64 of them in
// flight at once, as OpenSSH's sftp sends them.
inline constexpr std::size_t kTransferLimit = 16 * 1024 * 1024;
inline constexpr std::uint32_t kRequestBytes = 32 * 1024;
inline constexpr std::size_t kRequestsInFlight = 64;

class Operation;

// One SFTP session of an SSH session, shared by the session's cache and every file operation running on
// it. File operations take `gate` one at a time. A failure that leaves the SFTP session in doubt retires
// it for good (`closed`), and the next `session_files` opens a fresh one.
class RemoteFiles : public std::enable_shared_from_this<RemoteFiles> {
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
    // The names listings met that cannot be sent back as they were listed. A new SFTP session of the same
    // SSH session takes them over from the one it replaces (before anyone else can reach it).
    UndecodableNames& undecodable() noexcept { return *undecodable_; }
    void take_undecodable_from(const RemoteFiles& previous) noexcept { undecodable_ = previous.undecodable_; }
    // `check_path`, then the refusal of a path that reaches an undecodable name.
    void check_exact(std::string_view path) const;

    // Marks the SFTP session closed and ends it; `unanswered` when the server did not answer in time, which
    // the operations still waiting for the gate then say instead of a bare "closed".
    void retire(bool unanswered = false) noexcept;
    bool retired_unanswered() const noexcept { return unanswered_.load(std::memory_order_acquire); }
    // Taken the gate: an operation on a session retired that way fails at once, saying why, where any
    // request it sent would fail anyway.
    void refuse_if_unanswered() const;

    // The session shut down: ends the SFTP session without marking it closed.
    boost::asio::awaitable<void> close();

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

    // ---- text files ----

    // The file read whole, with its canonical path and revision.
    boost::asio::awaitable<TextFile> read_text(std::string path);
    // Replaces the file at the canonical `path` with `text` through a staging file and an atomic rename,
    // keeping owner, group and mode, unless the file no longer has `revision`.
    boost::asio::awaitable<TextFile> save_text(std::string path, std::string text, std::string revision);

    // Inside an operation: the canonical path of an editable regular file, every component checked.
    boost::asio::awaitable<std::string> text_path(Operation& operation, const std::string& path);
    // Inside an operation: the bytes of a file read with its attributes checked before, during and after;
    // gives the closing attributes.
    boost::asio::awaitable<std::pair<std::string, sftp::Attributes>> text_snapshot(Operation& operation,
                                                                                   const std::string& path);

    // ---- file management ----

    boost::asio::awaitable<void> mkdir(std::string path);
    boost::asio::awaitable<void> rename(std::string from, std::string to);
    boost::asio::awaitable<void> remove(std::string path, bool directory);

    // ---- transfers ----

    // A new remote file holding `bytes` (none for an empty file), owner-only.
    boost::asio::awaitable<void> upload_new(std::string path, std::vector<unsigned char> bytes);
    boost::asio::awaitable<std::vector<unsigned char>> download(std::string path);
    // The same, telling `sink` the content as it arrives (on the SFTP client's executor), so that it can be
    // written out meanwhile; the returned bytes are what those runs make up.
    boost::asio::awaitable<std::vector<unsigned char>> download(std::string path, ContentSink sink);
    // At most `limit` bytes (1 to 16 MiB) of a regular remote file.
    boost::asio::awaitable<std::vector<unsigned char>> download_limited(std::string path, std::size_t limit);
    // A regular file of at most 16 MiB copied to a new path with its permission bits.
    boost::asio::awaitable<void> duplicate(std::string from, std::string to);

    // Inside an operation: the new file at `path` written, with `permissions` (masked to 0777) when given.
    boost::asio::awaitable<void> upload_inner(Operation& operation, const std::string& path,
                                              const std::vector<unsigned char>& bytes,
                                              std::optional<std::uint32_t> permissions);
    // Inside an operation: a regular file of at most `limit` bytes read with its attributes checked.
    boost::asio::awaitable<std::pair<std::vector<unsigned char>, sftp::Attributes>>
    transfer_snapshot(Operation& operation, const std::string& path, std::size_t limit);
    // The same, telling `sink` the content as it is assembled.
    boost::asio::awaitable<std::pair<std::vector<unsigned char>, sftp::Attributes>>
    transfer_snapshot(Operation& operation, const std::string& path, std::size_t limit,
                      const ContentSink& sink);

    // What distinguishes the careful read of a text file from that of a transfer.
    struct ReadRules;

private:
    // Runs `body(operation)` holding the gate and one operation, recording how it ended.
    template <class T, class Body> boost::asio::awaitable<T> guarded(Body body);
    boost::asio::awaitable<std::pair<std::vector<unsigned char>, sftp::Attributes>>
    careful_read(Operation& operation, const std::string& path, const ReadRules& rules,
                 const ContentSink& sink);
    boost::asio::awaitable<std::vector<unsigned char>> download_into(std::string path, std::size_t limit,
                                                                     ContentSink sink);
    boost::asio::awaitable<TextFile> save_staged(Operation& operation, const std::string& path,
                                                 std::string text, const std::string& revision);
    boost::asio::awaitable<TextFile> save_new(Operation& operation, const std::string& path,
                                              std::string text);
    boost::asio::awaitable<void> check_directory_chain(Operation& operation, const std::string& directory);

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
    std::atomic<bool> unanswered_{false};
    std::shared_ptr<UndecodableNames> undecodable_ = std::make_shared<UndecodableNames>();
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
    // or when it is retired with "The server did not answer in time; try again" (a time-out retired it)
    // or "SFTP session is closed".
    void check();

    // Records how the operation ended; an error is passed as the exception it threw.
    void complete_result(std::exception_ptr error = nullptr) noexcept;

private:
    std::chrono::steady_clock::time_point started_;
    std::shared_ptr<RemoteFiles> files_;
    bool completed_ = false;
    bool unanswered_ = false;
};

// A regular file, not a link ("Transfer requires a regular file; symlinks are not supported"), of a known
// size of at most `limit` ("File exceeds this operation's download limit").
void regular_transfer_attrs(const sftp::Attributes& attrs, std::size_t limit);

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
