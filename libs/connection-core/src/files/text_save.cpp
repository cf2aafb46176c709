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

} // namespace

asio::awaitable<void> RemoteFiles::remove_staging(const std::string& staging) {
    // A status of any code leaves the session sound; anything else leaves it in doubt.
    try {
        if (std::holds_alternative<sftp::Status>(co_await raw_->remove(staging)))
            co_return;
    } catch (const sftp::ClientError&) {
    }
    retire();
}

namespace {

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

    auto staging = staging_name(parent, static_cast<std::uint64_t>(::getpid()), wall_clock(),
                                next_stage.fetch_add(1, std::memory_order_relaxed));
    sftp::Attributes owner_only;
    owner_only.permissions = 0600;
    auto handle = sftp::expect_handle(
                      co_await raw_->open_file(
                          staging, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, owner_only))
                      .bytes;
    std::exception_ptr failure;
    try {
        std::exception_ptr staged_failure;
        try {
            co_await write_whole(*this, operation, handle,
                                 {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
            if (fsync())
                sftp::expect_ok(co_await raw_->fsync(handle));
        } catch (...) {
            staged_failure = std::current_exception();
        }
        try {
            co_await close_handle(std::move(handle));
        } catch (...) {
            if (!staged_failure)
                staged_failure = std::current_exception();
        }
        if (staged_failure)
            std::rethrow_exception(staged_failure);
        if ((co_await text_snapshot(operation, staging)).first != text)
            throw Error("Staged file verification failed");
        operation.check();
        sftp::Reply reply;
        try {
            reply = co_await raw_->rename(staging, path);
        } catch (const sftp::ClientError&) {
            uncertain_save();
        }
        auto* status = std::get_if<sftp::Status>(&reply);
        if (!status) {
            retire();
            throw Error("Save outcome is uncertain; reload the remote file before retrying");
        }
        // The server's "Failure" is its answer to a name that exists (OpenSSH links, and so never replaces).
        if (status->code == sftp::StatusCode::failure)
            throw Error(kReappeared);
        if (status->code != sftp::StatusCode::ok)
            throw sftp::ClientError::from_status(*status);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await remove_staging(staging);
        std::rethrow_exception(failure);
    }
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
    auto [current, target] = co_await text_snapshot(operation, canonical);
    if (text_revision(canonical, current, revision_attributes(target)) != revision)
        throw Error("Save conflict: remote file changed; reload before saving");

    auto slash = canonical.rfind('/');
    if (slash == std::string::npos)
        throw Error("Invalid absolute remote path");
    auto staging =
        staging_name(std::string_view(canonical).substr(0, slash), static_cast<std::uint64_t>(::getpid()),
                     wall_clock(), next_stage.fetch_add(1, std::memory_order_relaxed));
    sftp::Attributes owner_only;
    owner_only.permissions = 0600;
    auto handle = sftp::expect_handle(
                      co_await raw_->open_file(
                          staging, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, owner_only))
                      .bytes;

    // From here on the staging file exists: every failure removes it.
    std::exception_ptr failure;
    sftp::Attributes final_attrs;
    try {
        std::exception_ptr staged_failure;
        try {
            final_attrs = co_await stage(*this, operation, handle, text, target);
        } catch (...) {
            staged_failure = std::current_exception();
        }
        try {
            co_await close_handle(std::move(handle));
        } catch (...) {
            if (!staged_failure)
                staged_failure = std::current_exception();
        }
        if (staged_failure)
            std::rethrow_exception(staged_failure);
        if ((co_await text_snapshot(operation, staging)).first != text)
            throw Error("Staged file verification failed");
        if (co_await text_path(operation, path) != canonical)
            throw Error("Remote path changed; reopen the file before saving");
        auto [again, again_attrs] = co_await text_snapshot(operation, canonical);
        if (text_revision(canonical, again, revision_attributes(again_attrs)) != revision)
            throw Error("Save conflict: remote file changed while staging; reload before saving");
        operation.check();
        sftp::Reply reply;
        try {
            reply = co_await raw_->posix_rename(staging, canonical);
        } catch (const sftp::ClientError&) {
            uncertain_save();
        }
        auto* status = std::get_if<sftp::Status>(&reply);
        if (!status) {
            retire();
            throw Error("Save outcome is uncertain; reload the remote file before retrying");
        }
        if (status->code != sftp::StatusCode::ok)
            throw Error("Atomic save rejected by server: " + status->message);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await remove_staging(staging);
        std::rethrow_exception(failure);
    }
    auto new_revision = text_revision(canonical, text, revision_attributes(final_attrs));
    co_return TextFile{std::move(canonical), std::move(text), std::move(new_revision)};
}

} // namespace tolvane::connection_core::files
