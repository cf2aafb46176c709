// Saving a remote text file back through a staging file and one atomic rename, so the server never shows
// a half-written file and a stale edit never overwrites a newer one.
#include "careful_read.hpp"
#include "guarded.hpp"
#include "path_check.hpp"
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

constexpr const char* kPathChanged = "Remote path changed; reopen the file before saving";

std::string_view as_text(const std::vector<unsigned char>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string new_staging(std::string_view directory) {
    return staging_name(directory, static_cast<std::uint64_t>(::getpid()), wall_clock(),
                        next_stage.fetch_add(1, std::memory_order_relaxed));
}

// A new owner-only file; a name that exists is refused by the server, never truncated.
asio::awaitable<std::string> open_staging(RemoteFiles& files, const std::string& staging) {
    sftp::Attributes owner_only;
    owner_only.permissions = 0600;
    co_return sftp::expect_handle(
        co_await files.raw().open_file(staging, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive,
                                       owner_only))
        .bytes;
}

// The staged write both saves share: a new owner-only staging file in `directory`, written by
// `fill(handle)` and closed (fill's error first), read back against `text`, then moved into place by
// `place(staging)`. From the moment the staging file exists until it is in place, every failure removes it.
template <class Fill, class Place>
asio::awaitable<void> write_staged(RemoteFiles& files, Operation& operation, std::string_view directory,
                                   const std::string& text, Fill fill, Place place) {
    auto staging = new_staging(directory);
    auto handle = co_await open_staging(files, staging);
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

// The next reply on `in_flight`, or nullopt once `failure` holds the client's error for it; only a
// transport failure, which leaves nothing to judge, is thrown.
asio::awaitable<std::optional<sftp::Reply>> next_or_failure(sftp::InFlight& in_flight,
                                                            std::exception_ptr& failure) {
    std::exception_ptr error;
    try {
        co_return co_await in_flight.next();
    } catch (const sftp::ClientError& e) {
        if (e.is_transport_failure())
            throw;
        error = std::current_exception();
    }
    if (!failure)
        failure = error;
    co_return std::nullopt;
}

// `judge(reply)` unless something failed before; its error becomes `failure`.
template <class Judge>
void judge_unless_failed(std::optional<sftp::Reply> reply, std::exception_ptr& failure, Judge judge) {
    if (failure || !reply)
        return;
    try {
        judge(std::move(*reply));
    } catch (...) {
        failure = std::current_exception();
    }
}

// The checks of a save from the staged phase to just before the rename, on two queues: the staging file's
// requests on `staging_queue`, the target's on `target_queue`, so that a refusal on the target's side can
// wait until the staging file's outcome is known, which comes first.
class Recheck {
public:
    Recheck(RemoteFiles& files, Operation& operation, sftp::InFlight& staging_queue,
            sftp::InFlight& target_queue, std::optional<CarefulRead>& staged,
            std::optional<CarefulRead>& again, const std::string& path)
        : files_(files)
        , operation_(operation)
        , staging_queue_(staging_queue)
        , target_queue_(target_queue)
        , staged_(staged)
        , again_(again)
        , path_(path) {}

    // The WRITEs with the FSTAT behind them; then the owner, mode, flush, final FSTAT and CLOSE of the
    // staging file, with the first requests of the checks that follow; gives the final attributes.
    asio::awaitable<sftp::Attributes> stage(const std::string& staging, const std::string& text,
                                            const sftp::Attributes& target, const std::string& handle,
                                            bool& closed) {
        auto& queue = staging_queue_;
        co_await write_pieces(queue, operation_, handle,
                              {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                              [&] { queue.fstat(handle); });
        auto staged = sftp::expect_attrs(co_await queue.next());
        if (!target.uid || !target.gid)
            throw Error("Server did not provide file ownership for safe replacement");
        // The owner only when it differs, and the mode after it, which may clear the set-id bits.
        bool owner = !(staged.uid == target.uid && staged.gid == target.gid);
        if (owner) {
            sftp::Attributes attrs;
            attrs.uid = target.uid;
            attrs.gid = target.gid;
            queue.fsetstat(handle, attrs);
        }
        sftp::Attributes mode;
        mode.permissions = *target.permissions & 07777;
        queue.fsetstat(handle, mode);
        if (files_.fsync())
            queue.fsync(handle);
        queue.fstat(handle);
        queue.close(handle);
        closed = true;
        ask_entries(staging);
        co_return co_await take_staged(owner, target);
    }

    // The staging file read back, then the target's path and content as the editor's revision names them.
    asio::awaitable<void> verify(const std::string& text, const std::string& revision) {
        co_await staged_->take_entry(staging_queue_);
        co_await on_target([&]() -> asio::awaitable<void> {
            if (co_await check_->take(target_queue_) != path_)
                throw Error(kPathChanged);
            co_await again_->take_entry(target_queue_);
        });
        staged_->ask_open(staging_queue_);
        ask_target([&] { again_->ask_open(target_queue_); });
        co_await staged_->take_open(staging_queue_);
        co_await on_target([&] { return again_->take_open(target_queue_); });
        staged_->ask_content(staging_queue_);
        ask_target([&] { again_->ask_content(target_queue_, staging_queue_.size()); });
        co_await staged_->take_content(staging_queue_);
        staged_->ask_closing(staging_queue_);
        co_await on_target([&] { return again_->take_content(target_queue_); });
        ask_target([&] { again_->ask_closing(target_queue_); });
        co_await staged_->take_closing(staging_queue_);
        auto bytes = std::move(*staged_).result().first;
        if (as_text(bytes) != text)
            throw Error("Staged file verification failed");
        co_await on_target([&] { return again_->take_closing(target_queue_); });
        if (target_failure_)
            std::rethrow_exception(target_failure_);
        auto [current, attrs] = std::move(*again_).result();
        if (text_revision(path_, as_text(current), revision_attributes(attrs)) != revision)
            throw Error("Save conflict: remote file changed while staging; reload before saving");
    }

private:
    // Read-only requests, sent with the staging file's last ones so that they cost no turn of their own.
    void ask_entries(const std::string& staging) {
        staged_.emplace(files_, operation_, staging, text_read_rules());
        staged_->ask_entry(staging_queue_);
        check_.emplace(files_, operation_, path_, path_);
        check_->ask(target_queue_);
        again_.emplace(files_, operation_, path_, text_read_rules());
        again_->ask_entry(target_queue_);
    }

    // The statuses of the owner, mode and flush requests, the final attributes and the CLOSE, judged in
    // that order: the first refusal is the error, and the CLOSE is judged whatever came before it.
    asio::awaitable<sftp::Attributes> take_staged(bool owner, const sftp::Attributes& target) {
        std::exception_ptr failure;
        std::size_t statuses = (owner ? 1 : 0) + 1 + (files_.fsync() ? 1 : 0);
        for (std::size_t i = 0; i < statuses; ++i)
            judge_unless_failed(co_await next_or_failure(staging_queue_, failure), failure,
                                [](sftp::Reply reply) { sftp::expect_ok(std::move(reply)); });
        sftp::Attributes final_attrs;
        judge_unless_failed(co_await next_or_failure(staging_queue_, failure), failure,
                            [&](sftp::Reply reply) {
                                final_attrs = sftp::expect_attrs(std::move(reply));
                                if (!ownership_kept(final_attrs, target))
                                    throw Error("Could not preserve remote file permissions and ownership");
                            });
        auto closed = co_await next_or_failure(staging_queue_, failure);
        if (closed)
            judge_close(files_, std::move(*closed), failure);
        if (failure)
            std::rethrow_exception(failure);
        co_return final_attrs;
    }

    // A step of the target's side, unless one of them failed already; its error waits in
    // `target_failure_`.
    template <class Step> asio::awaitable<void> on_target(Step step) {
        if (target_failure_)
            co_return;
        try {
            co_await step();
        } catch (...) {
            target_failure_ = std::current_exception();
        }
    }
    template <class Ask> void ask_target(Ask ask) {
        if (target_failure_)
            return;
        try {
            ask();
        } catch (...) {
            target_failure_ = std::current_exception();
        }
    }

    RemoteFiles& files_;
    Operation& operation_;
    sftp::InFlight& staging_queue_;
    sftp::InFlight& target_queue_;
    std::optional<CarefulRead>& staged_;
    std::optional<CarefulRead>& again_;
    const std::string& path_;
    std::optional<PathCheck> check_;
    std::exception_ptr target_failure_;
};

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

namespace {

// The path check and the careful read of the target, which must still have the editor's revision; gives
// the target's attributes. The path must be the canonical one the editor had.
asio::awaitable<sftp::Attributes> target_unchanged(RemoteFiles& files, Operation& operation,
                                                   const std::string& path, const std::string& revision) {
    std::optional<CarefulRead> read;
    const ReadsToClose reads{&read};
    co_return co_await with_reads_closed<sftp::Attributes>(
        files, reads, [&](sftp::InFlight& in_flight) -> asio::awaitable<sftp::Attributes> {
            auto expected = PathCheck::canonical_form(path);
            PathCheck check(files, operation, path, expected);
            check.ask(in_flight);
            std::string canonical;
            co_await open_checked(files, operation, in_flight, check, expected, read, canonical,
                                  [&](const std::string& named) {
                                      if (named != path)
                                          throw Error(kPathChanged);
                                  });
            read->ask_content(in_flight);
            co_await read->take_content(in_flight);
            read->ask_closing(in_flight);
            co_await read->take_closing(in_flight);
            auto [current, attrs] = std::move(*read).result();
            if (text_revision(path, as_text(current), revision_attributes(attrs)) != revision)
                throw Error("Save conflict: remote file changed; reload before saving");
            co_return attrs;
        });
}

// The staged phase and the checks before the rename, each group of requests sent together: the WRITEs
// with the FSTAT behind them; the owner, mode, flush, final FSTAT and CLOSE of the staging file with the
// LSTATs of the staging file's read-back, the target's second path check and the target's second read;
// then both reads side by side. The staging file's outcome is judged first, then the path check, then the
// target, as though each ran alone; gives the staging file's final attributes.
asio::awaitable<sftp::Attributes> stage_and_recheck(RemoteFiles& files, Operation& operation,
                                                    const std::string& path, const std::string& revision,
                                                    const std::string& text, const sftp::Attributes& target,
                                                    const std::string& staging, const std::string& handle) {
    std::optional<CarefulRead> staged, again;
    bool closed = false; // the staging handle's CLOSE was sent
    std::exception_ptr failure;
    sftp::Attributes final_attrs;
    try {
        const ReadsToClose reads{&staged, &again};
        co_await with_reads_closed<Done>(files, reads, [&](sftp::InFlight& in_flight) {
            return run_in_flight<Done>(files, [&](sftp::InFlight& target_queue) -> asio::awaitable<Done> {
                Recheck recheck{files, operation, in_flight, target_queue, staged, again, path};
                final_attrs = co_await recheck.stage(staging, text, target, handle, closed);
                co_await recheck.verify(text, revision);
                co_return Done{};
            });
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!closed) {
        try {
            co_await files.close_handle(handle);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return final_attrs;
}

} // namespace

asio::awaitable<TextFile> RemoteFiles::save_staged(Operation& operation, const std::string& path,
                                                   std::string text, const std::string& revision) {
    auto target = co_await target_unchanged(*this, operation, path, revision);
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        throw Error("Invalid absolute remote path");
    auto staging = new_staging(std::string_view(path).substr(0, slash));
    auto handle = co_await open_staging(*this, staging);
    std::exception_ptr failure;
    sftp::Attributes final_attrs;
    try {
        final_attrs =
            co_await stage_and_recheck(*this, operation, path, revision, text, target, staging, handle);
        operation.check();
        auto status = co_await rename_staged(*this, staging, path, true);
        if (status.code != sftp::StatusCode::ok)
            throw Error("Atomic save rejected by server: " + status.message);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await remove_staging(*this, staging);
        std::rethrow_exception(failure);
    }
    auto new_revision = text_revision(path, text, revision_attributes(final_attrs));
    co_return TextFile{path, std::move(text), std::move(new_revision)};
}

} // namespace tolvane::connection_core::files
