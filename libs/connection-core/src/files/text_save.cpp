// Saving a remote text file back through a staging file and one atomic rename, so the server never shows
// a half-written file and a stale edit never overwrites a newer one.
#include "guarded.hpp"
#include "revision.hpp"
#include "staging_name.hpp"
#include "text_rules.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"
#include "whole_file.hpp"

#include <atomic>
#include <unistd.h>

namespace tolvane::connection_core::files {

namespace asio = boost::asio;

namespace {

// Keeps the staging names of saves in the same process and nanosecond apart.
std::atomic<std::uint64_t> next_stage{0};

// The error of a rename whose outcome the server never told, with the failure beneath it (a transport
// failure in it still retires the SFTP session).
[[noreturn]] void uncertain_save() {
    std::throw_with_nested(Error("Save outcome is uncertain; reload the remote file before retrying"));
}

asio::awaitable<void> remove_staging(RemoteFiles& files, const std::string& staging) {
    // A status of any code leaves the session sound; anything else leaves it in doubt.
    try {
        if (std::holds_alternative<sftp::Status>(co_await files.raw().remove(staging)))
            co_return;
    } catch (const sftp::ClientError&) {
    }
    files.retire();
}

// The staged file's final attributes carry the target's owner, group and mode bits.
bool ownership_kept(const sftp::Attributes& staged, const sftp::Attributes& target) {
    if (staged.uid != target.uid || staged.gid != target.gid)
        return false;
    if (!staged.permissions || !target.permissions)
        return !staged.permissions && !target.permissions;
    return (*staged.permissions & 07777) == (*target.permissions & 07777);
}

// Writes the staging file and gives it the target's owner, group and mode; gives its final attributes.
asio::awaitable<sftp::Attributes> stage(RemoteFiles& files, Operation& operation, const std::string& handle,
                                        const std::string& text, const sftp::Attributes& target) {
    auto& raw = files.raw();
    co_await write_whole(files, operation, handle,
                         {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
    auto staged = sftp::expect_attrs(co_await raw.fstat(handle));
    if (!target.uid || !target.gid)
        throw Error("Server did not provide file ownership for safe replacement");
    if (!(staged.uid == target.uid && staged.gid == target.gid)) {
        sftp::Attributes owner;
        owner.uid = target.uid;
        owner.gid = target.gid;
        sftp::expect_ok(co_await raw.fsetstat(handle, owner));
    }
    // After the ownership change, which may clear the set-id bits.
    sftp::Attributes mode;
    mode.permissions = *target.permissions & 07777;
    sftp::expect_ok(co_await raw.fsetstat(handle, mode));
    if (files.fsync())
        sftp::expect_ok(co_await raw.fsync(handle));
    auto final_staged = sftp::expect_attrs(co_await raw.fstat(handle));
    if (!ownership_kept(final_staged, target))
        throw Error("Could not preserve remote file permissions and ownership");
    co_return final_staged;
}

// The staged write both saves share: a new owner-only staging file in `directory`, written by
// `fill(handle)` and closed (fill's error first), read back against `text`, then moved into place by
// `place(staging)`. From the moment the staging file exists until it is in place, every failure removes it.
template <class Fill, class Place>
asio::awaitable<void> write_staged(RemoteFiles& files, Operation& operation, std::string_view directory,
                                   const std::string& text, Fill fill, Place place) {
    auto staging = staging_name(directory, static_cast<std::uint64_t>(::getpid()), wall_clock(),
                                next_stage.fetch_add(1, std::memory_order_relaxed));
    sftp::Attributes owner_only;
    owner_only.permissions = 0600;
    auto handle = sftp::expect_handle(
                      co_await files.raw().open_file(
                          staging, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, owner_only))
                      .bytes;
    std::exception_ptr failure;
    try {
        co_await with_handle<Done>(files, std::move(handle),
                                   [&](const std::string& open) -> asio::awaitable<Done> {
                                       co_await fill(open);
                                       co_return Done{};
                                   });
        auto staged = co_await files.text_snapshot(operation, staging);
        if (staged.first != text)
            throw Error("Staged file verification failed");
        co_await place(staging);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await remove_staging(files, staging);
        std::rethrow_exception(failure);
    }
}

// The server's status for the rename of `staging` to `target`: POSIX rename where it may replace a file,
// else the plain one, which never does. Without a status the outcome is uncertain.
asio::awaitable<sftp::Status> rename_staged(RemoteFiles& files, const std::string& staging,
                                            const std::string& target, bool replace) {
    sftp::Reply reply;
    try {
        if (replace)
            reply = co_await files.raw().posix_rename(staging, target);
        else
            reply = co_await files.raw().rename(staging, target);
    } catch (const sftp::ClientError&) {
        uncertain_save();
    }
    auto* status = std::get_if<sftp::Status>(&reply);
    if (!status) {
        files.retire();
        throw Error("Save outcome is uncertain; reload the remote file before retrying");
    }
    co_return std::move(*status);
}

} // namespace

asio::awaitable<TextFile> RemoteFiles::save_text(std::string path, std::string text, std::string revision) {
    check_exact(path);
    validate_text(text);
    if (path.empty() || path[0] != '/')
        throw Error("Save requires the editor's absolute remote path");
    check_revision_form(revision);
    if (!posix_rename_)
        throw Error("This SFTP server does not support safe atomic file replacement");

    co_return co_await guarded<TextFile>([&](Operation& operation) {
        return revision == kAbsentRevision ? save_new(operation, path, std::move(text))
                                           : save_staged(operation, path, std::move(text), revision);
    });
}

namespace {

constexpr const char* kReappeared =
    "Save conflict: a file appeared at this path on the server; reload before saving";

} // namespace

// Every component of an absolute directory path, from the root, is a directory in its own right (no link
// on the way), and the server names it by that very path.
asio::awaitable<void> RemoteFiles::check_directory_chain(Operation& operation, const std::string& directory) {
    operation.check();
    auto names = sftp::expect_names(co_await raw_->realpath(directory));
    if (names.entries.size() != 1 || !names.entries.front().exact ||
        names.entries.front().filename != directory)
        throw Error("Remote path changed; reopen the file before saving");
    std::size_t end = 0;
    while (directory != "/" && end != std::string::npos) {
        end = directory.find('/', end + 1);
        operation.check();
        auto attrs = sftp::expect_attrs(co_await raw_->lstat(directory.substr(0, end)));
        if (!attrs.is_directory() || attrs.is_symlink())
            throw Error("Remote parent changed type or became a symlink");
    }
}

// A file deleted on the server while open, saved again: staged beside its path and moved there by the plain
// SFTP rename, which never replaces an existing file, so a file that reappeared meanwhile is kept.
asio::awaitable<TextFile> RemoteFiles::save_new(Operation& operation, const std::string& path,
                                                std::string text) {
    if (!is_canonical_path(path) || path == "/")
        throw Error("Remote path changed; reopen the file before saving");
    auto slash = path.rfind('/');
    auto parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    co_await check_directory_chain(operation, parent);
    auto there = co_await raw_->lstat(path);
    auto* missing = std::get_if<sftp::Status>(&there);
    if (!missing || missing->code != sftp::StatusCode::no_such_file) {
        sftp::expect_attrs(std::move(there));
        throw Error(kReappeared);
    }

    auto fill = [&](const std::string& handle) -> asio::awaitable<void> {
        co_await write_whole(*this, operation, handle,
                             {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
        if (fsync())
            sftp::expect_ok(co_await raw_->fsync(handle));
    };
    auto place = [&](const std::string& staging) -> asio::awaitable<void> {
        operation.check();
        auto status = co_await rename_staged(*this, staging, path, false);
        // The server's "Failure" is its answer to a name that exists (OpenSSH links, and so never replaces).
        if (status.code == sftp::StatusCode::failure)
            throw Error(kReappeared);
        if (status.code != sftp::StatusCode::ok)
            throw sftp::ClientError::from_status(status);
    };
    co_await write_staged(*this, operation, parent, text, std::move(fill), std::move(place));
    auto canonical = co_await text_path(operation, path);
    auto [saved, attrs] = co_await text_snapshot(operation, canonical);
    auto revision = text_revision(canonical, saved, revision_attributes(attrs));
    co_return TextFile{std::move(canonical), std::move(saved), std::move(revision)};
}

asio::awaitable<TextFile> RemoteFiles::save_staged(Operation& operation, const std::string& path,
                                                   std::string text, const std::string& revision) {
    auto canonical = co_await text_path(operation, path);
    if (canonical != path)
        throw Error("Remote path changed; reopen the file before saving");
    auto snapshot = co_await text_snapshot(operation, canonical);
    const auto& [current, target] = snapshot;
    if (text_revision(canonical, current, revision_attributes(target)) != revision)
        throw Error("Save conflict: remote file changed; reload before saving");

    auto slash = canonical.rfind('/');
    if (slash == std::string::npos)
        throw Error("Invalid absolute remote path");
    // The lambdas capture the snapshot rather than its bindings, which clang 14 cannot capture.
    sftp::Attributes final_attrs;
    auto fill = [&](const std::string& handle) -> asio::awaitable<void> {
        final_attrs = co_await stage(*this, operation, handle, text, snapshot.second);
    };
    auto place = [&](const std::string& staging) -> asio::awaitable<void> {
        if (co_await text_path(operation, path) != canonical)
            throw Error("Remote path changed; reopen the file before saving");
        auto [again, again_attrs] = co_await text_snapshot(operation, canonical);
        if (text_revision(canonical, again, revision_attributes(again_attrs)) != revision)
            throw Error("Save conflict: remote file changed while staging; reload before saving");
        operation.check();
        auto status = co_await rename_staged(*this, staging, canonical, true);
        if (status.code != sftp::StatusCode::ok)
            throw Error("Atomic save rejected by server: " + status.message);
    };
    co_await write_staged(*this, operation, std::string_view(canonical).substr(0, slash), text,
                          std::move(fill), std::move(place));
    auto new_revision = text_revision(canonical, text, revision_attributes(final_attrs));
    co_return TextFile{std::move(canonical), std::move(text), std::move(new_revision)};
}

} // namespace tolvane::connection_core::files
