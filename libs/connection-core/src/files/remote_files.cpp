/*
 * Holds the rules for remote paths, the life of an SFTP session and its place in the SSH session's
 * cache. `session_files` hands out the cached session or opens a new one while it holds the cache
 * lock. An Operation measures its deadline from its construction and, when it ends without a
 * completed result, retires the session, so that replies left in doubt are not met by later work.
 * The lookups at the end are best effort: an Error on the way becomes nullopt, unless the SSH
 * session itself has closed.
 */
#include "tolvane/connection_core/files/remote_files.hpp"

#include "session/access.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

#include <boost/asio/this_coro.hpp>

namespace tolvane::connection_core::files {

namespace asio = boost::asio;
using session::SessionAccess;

namespace {

constexpr const char* kPosixRename = "posix-rename@openssh.com";
constexpr const char* kFsync = "fsync@openssh.com";

// Components of `path` after its leading "/", split at every "/".
template <class F> bool all_components(std::string_view path, F ok) {
    // The search starts past the first character, so callers test first that it is a "/". "/a//b"
    // gives "a", "" and "b", "/a/" gives "a" and "", and "/" gives one empty part.
    std::size_t start = 1;
    for (;;) {
        auto end = path.find('/', start);
        auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!ok(part))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool dot_component(std::string_view part) {
    return part == "." || part == "..";
}

} // namespace

// ---- paths ----

bool path_ok(std::string_view path) noexcept {
    // A NUL cannot be part of a POSIX path, so it is refused here instead of being sent to the
    // server.
    return !path.empty() && path.size() <= kMaxRemotePath && path.find('\0') == std::string_view::npos;
}

void check_path(std::string_view path) {
    if (!path_ok(path))
        throw Error("Invalid remote path");
}

void RemoteFiles::check_exact(std::string_view path) const {
    check_path(path);
    undecodable_->refuse(path);
}

bool is_canonical_path(std::string_view path) noexcept {
    // The root is the one canonical path with an empty component, so it is answered before the
    // component test, which would refuse it.
    if (path == "/")
        return true;
    if (path.empty() || path[0] != '/')
        return false;
    return all_components(path, [](std::string_view part) { return !part.empty() && !dot_component(part); });
}

bool valid_directory_path(std::string_view path) noexcept {
    if (path.empty() || path[0] != '/' || path.size() > kMaxRemotePath)
        return false;
    std::size_t pos = 0;
    while (pos < path.size()) {
        // The call moves `pos` past the character it returns, which is what ends the loop; no
        // value means bytes that are not well-formed UTF-8.
        auto c = text::next_scalar(path, pos);
        if (!c || text::is_control(*c))
            return false;
    }
    // Empty components pass here, unlike in `is_canonical_path`: "/", "/srv/" and "/a//b" are
    // valid, "/a/../b" is not.
    return all_components(path, [](std::string_view part) { return !dot_component(part); });
}

bool extension_enabled(const sftp::Client& client, std::string_view name) {
    return client.has_extension(name, "1");
}

// ---- RemoteFiles ----

std::shared_ptr<RemoteFiles> RemoteFiles::create(std::shared_ptr<sftp::Client> raw, bool posix_rename,
                                                 bool fsync, std::chrono::steady_clock::duration deadline) {
    return std::shared_ptr<RemoteFiles>(new RemoteFiles(std::move(raw), posix_rename, fsync, deadline));
}

void RemoteFiles::retire(bool unanswered) noexcept {
    // Told before the flag, so that whoever sees the session closed also sees why.
    if (unanswered)
        unanswered_.store(true, std::memory_order_release);
    // Set before the session is closed, so a request that fails because of the closing finds the
    // flag already up.
    closed_.store(true, std::memory_order_release);
    raw_->close_session();
}

asio::awaitable<void> RemoteFiles::close() {
    raw_->close_session();
    co_return;
}

asio::awaitable<void> RemoteFiles::close_handle(std::string handle) {
    std::exception_ptr failure;
    try {
        sftp::expect_ok(co_await raw_->close(std::move(handle)));
        co_return;
    } catch (const sftp::ClientError&) {
        // Kept so that it can be searched for a timeout and then thrown on unchanged once the
        // session is retired.
        failure = std::current_exception();
    }
    // A handle the server may still hold open leaves the SFTP session in doubt.
    retire(sftp::holds_timeout(failure));
    std::rethrow_exception(failure);
}

void RemoteFiles::refuse_if_unanswered() const {
    if (retired_unanswered())
        throw Error(kUnansweredSentence);
}

// ---- Operation ----

Operation::Operation(std::shared_ptr<RemoteFiles> files)
    : started_(std::chrono::steady_clock::now())
    , files_(std::move(files)) {}

// Also covers exits that never reach `complete_result`, such as a coroutine frame destroyed while
// suspended.
Operation::~Operation() {
    if (!completed_)
        files_->retire(unanswered_);
}

void Operation::check() {
    // The bound covers the operation as a whole, not each request, and reaching it exactly counts
    // as exceeded. The session is retired before the throw, so other operations on it fail at
    // their next check too.
    if (std::chrono::steady_clock::now() - started_ >= files_->deadline()) {
        files_->retire(true);
        throw Error("SFTP operation deadline exceeded");
    }
    if (files_->is_closed())
        throw Error(files_->retired_unanswered() ? kUnansweredSentence : "SFTP session is closed");
}

// A cancelled operation was abandoned half-way, like one that never got here.
void Operation::complete_result(std::exception_ptr error) noexcept {
    // A plain refusal by the server, such as a permission error, leaves the connection usable, so
    // the operation counts as completed although it failed. A transport failure or a cancellation
    // does not, and the destructor then retires the session.
    completed_ = !error || (!sftp::holds_transport_failure(error) && !sftp::is_cancellation(error));
    unanswered_ = error && sftp::holds_timeout(error);
}

// ---- the SFTP session of an SSH session ----

namespace {

// The session's cache entry for its SFTP session: the session closes it at its end.
class CachedRemoteFiles final : public session::CachedFiles {
public:
    explicit CachedRemoteFiles(std::shared_ptr<RemoteFiles> files) noexcept
        : files(std::move(files)) {}
    asio::awaitable<void> close() override { return files->close(); }

    const std::shared_ptr<RemoteFiles> files;
};

asio::awaitable<std::shared_ptr<RemoteFiles>> open_files(std::shared_ptr<session::Client> ssh) {
    auto raw = co_await sftp::Client::open(std::move(ssh));
    // Both extensions are looked up before `raw` is moved into the RemoteFiles, which leaves the
    // pointer here empty.
    bool posix_rename = extension_enabled(*raw, kPosixRename);
    bool fsync = extension_enabled(*raw, kFsync);
    co_return RemoteFiles::create(std::move(raw), posix_rename, fsync);
}

} // namespace

asio::awaitable<std::shared_ptr<RemoteFiles>> session_files(std::shared_ptr<session::Session> session) {
    if (session->is_closed())
        throw Error("Session is closed");
    // Held until the return, across the whole opening: a second caller waits and then finds the
    // first one's entry instead of opening another SFTP session. The client handle's lock is taken
    // after this one, and code that needs both must keep that order or risk a deadlock.
    auto cache = co_await SessionAccess(*session).sftp_cache().lock();
    const auto entry = std::dynamic_pointer_cast<CachedRemoteFiles>(*cache);
    const std::shared_ptr<RemoteFiles> cached = entry ? entry->files : nullptr;
    if (cached && !cached->is_closed())
        co_return cached;
    auto handle = co_await SessionAccess(*session).client_handle().lock();
    // A copy of its own keeps the client alive during the opening, even if the SSH session lets go
    // of its pointer meanwhile.
    auto ssh = *handle;
    if (!ssh)
        throw Error("Session is closed");
    auto files = co_await async::with_timeout(open_files(std::move(ssh)), kOpeningBound,
                                              Error("SFTP opening timed out"));
    // The SSH session may have ended during the opening. The new files are not in the cache yet,
    // so its end could not have closed them through the entry, and they are closed here.
    if (session->is_closed()) {
        files->raw().close_session();
        throw Error("Session is closed");
    }
    if (cached)
        files->take_undecodable_from(*cached);
    *cache = std::make_shared<CachedRemoteFiles>(files);
    co_return files;
}

asio::awaitable<std::optional<std::string>> RemoteFiles::resolve_unguarded(std::string path) {
    try {
        // Runs without an Operation: no deadline is checked and a failure does not retire the
        // session here, so callers bring their own time bound where they need one.
        auto names = sftp::expect_names(co_await raw_->realpath(std::move(path)));
        // A name that needed a replacement is no path the server knows by that text.
        if (names.entries.size() == 1 && names.entries.front().exact)
            co_return std::move(names.entries.front().filename);
    } catch (const Error&) {
    }
    co_return std::nullopt;
}

namespace {

// The SFTP access for a best-effort question: none when it cannot be had, unless the session closed.
asio::awaitable<std::optional<std::shared_ptr<RemoteFiles>>>
session_files_or_none(std::shared_ptr<session::Session> session) {
    try {
        co_return co_await session_files(session);
    } catch (const Error&) {
        if (session->is_closed())
            throw;
    }
    co_return std::nullopt;
}

} // namespace

asio::awaitable<std::optional<std::string>> resolve_unguarded(std::shared_ptr<session::Session> session,
                                                              std::string path) {
    auto files = co_await session_files_or_none(session);
    if (!files)
        co_return std::nullopt;
    co_return co_await (*files)->resolve_unguarded(std::move(path));
}

asio::awaitable<std::optional<std::string>> current_directory(std::shared_ptr<session::Session> session) {
    if (session->is_closed())
        throw Error("Session is closed");
    auto pid = session->shell_pid();
    if (pid == 0)
        co_return std::nullopt; // no directory marker was seen: the shell's process is unknown
    auto files = co_await session_files_or_none(session);
    if (!files)
        co_return std::nullopt;
    // On Linux this entry is a symlink to the process's current directory, so REALPATH answers
    // with the directory itself; process 4242 is asked about as "/proc/4242/cwd".
    auto bounded = async::with_timeout((*files)->resolve_unguarded("/proc/" + std::to_string(pid) + "/cwd"),
                                       kDirectoryLookupBound);
    // The time bound lies inside the cancellation: an empty `answer` means the SSH session's token
    // was cancelled and is an error, while a lookup that ran out of time only gives nullopt.
    auto answer = co_await async::until_cancelled(session->token(), std::move(bounded));
    if (!answer || session->is_closed())
        throw Error("Session is closed");
    // The outer optional is the time bound, the inner one the lookup's own answer.
    std::optional<std::optional<std::string>>& in_time = *answer;
    // Tested from the outside in, as each optional may be read only when the one around it holds a
    // value.
    if (!in_time || !*in_time || !valid_directory_path(**in_time))
        co_return std::nullopt;
    co_return std::move(**in_time);
}

} // namespace tolvane::connection_core::files
