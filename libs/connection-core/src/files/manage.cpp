// Creating, renaming and removing remote entries, uploads, downloads and remote copies: each one file
// operation under the gate.
#include "guarded.hpp"
#include "tolvane/common/error.hpp"
#include "whole_file.hpp"

namespace tolvane::connection_core::files {

namespace asio = boost::asio;

// The path is checked before the gate, so a bad one throws without waiting for other operations.
// The body may capture `path` by reference because this coroutine's frame outlives the awaited
// `guarded`.
asio::awaitable<void> RemoteFiles::mkdir(std::string path) {
    check_exact(path);
    co_await guarded<Done>([&](Operation&) -> asio::awaitable<Done> {
        sftp::expect_ok(co_await raw_->mkdir(path));
        co_return Done{};
    });
}

asio::awaitable<void> RemoteFiles::rename(std::string from, std::string to) {
    check_exact(from);
    check_exact(to);
    co_await guarded<Done>([&](Operation&) -> asio::awaitable<Done> {
        sftp::expect_ok(co_await raw_->rename(from, to));
        co_return Done{};
    });
}

asio::awaitable<void> RemoteFiles::remove(std::string path, bool directory) {
    check_exact(path);
    // Compared as exact strings and refused whether or not `directory` is set, before the gate is
    // taken.
    if (path == "/" || path == "." || path == "..")
        throw Error("Refusing root/current directory removal");
    co_await guarded<Done>([&](Operation&) -> asio::awaitable<Done> {
        // Not a conditional expression of two awaitables (see common/async/async.hpp).
        if (directory)
            sftp::expect_ok(co_await raw_->rmdir(path));
        else
            sftp::expect_ok(co_await raw_->remove(path));
        co_return Done{};
    });
}

// Takes no gate and starts no operation of its own: it must run inside a `guarded` body, as in
// `upload_new` and `duplicate`, whose `Operation` it is given.
asio::awaitable<void> RemoteFiles::upload_inner(Operation& operation, const std::string& path,
                                                const std::vector<unsigned char>& bytes,
                                                std::optional<std::uint32_t> permissions) {
    operation.check();
    // Exclusive creation: a name that exists is refused by the server, never truncated.
    sftp::Attributes owner_only;
    // The file is asked for as readable by its owner alone, so that others cannot read it while it
    // is being filled; a wider mode comes only after the last byte.
    owner_only.permissions = 0600;
    auto handle = sftp::expect_handle(
                      co_await raw_->open_file(
                          path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, owner_only))
                      .bytes;
    // `with_handle` sends the CLOSE even when the write or the mode change throws, and an error of
    // the CLOSE itself fails the upload if nothing failed before.
    co_await with_handle<Done>(*this, std::move(handle), [&](const std::string& h) -> asio::awaitable<Done> {
        co_await write_whole(*this, operation, h, bytes);
        if (permissions) {
            sftp::Attributes mode;
            // Keeps only the read, write and execute bits: 0104755 becomes 0755, so the file type
            // and any setuid, setgid or sticky bit are not passed on. Setting it through the
            // handle reaches the file just written, even if the path was renamed meanwhile.
            mode.permissions = *permissions & 0777;
            sftp::expect_ok(co_await raw_->fsetstat(h, mode));
        }
        co_return Done{};
    });
}

asio::awaitable<void> RemoteFiles::upload_new(std::string path, std::vector<unsigned char> bytes) {
    check_exact(path);
    // Checked before the gate and before anything is created; exactly the limit still passes.
    if (bytes.size() > kTransferLimit)
        throw Error("Transfer limit is 16 MiB");
    co_await guarded<Done>([&](Operation& operation) -> asio::awaitable<Done> {
        co_await upload_inner(operation, path, bytes, std::nullopt);
        co_return Done{};
    });
}

asio::awaitable<std::vector<unsigned char>> RemoteFiles::download(std::string path) {
    ContentSink none;
    co_return co_await download_into(std::move(path), kTransferLimit, std::move(none));
}

asio::awaitable<std::vector<unsigned char>> RemoteFiles::download(std::string path, ContentSink sink) {
    co_return co_await download_into(std::move(path), kTransferLimit, std::move(sink));
}

asio::awaitable<std::vector<unsigned char>> RemoteFiles::download_limited(std::string path,
                                                                          std::size_t limit) {
    ContentSink none;
    co_return co_await download_into(std::move(path), limit, std::move(none));
}

asio::awaitable<std::vector<unsigned char>> RemoteFiles::download_into(std::string path, std::size_t limit,
                                                                       ContentSink sink) {
    // A caller may narrow the transfer limit but not widen it, and zero is refused rather than
    // taken as unlimited.
    if (limit == 0 || limit > kTransferLimit)
        throw Error("Invalid download limit");
    check_exact(path);
    using Bytes = std::vector<unsigned char>;
    co_return co_await guarded<Bytes>([&](Operation& operation) -> asio::awaitable<Bytes> {
        // Only the bytes are wanted here; `duplicate` uses the attributes of the same snapshot as
        // well.
        co_return (co_await transfer_snapshot(operation, path, limit, sink)).first;
    });
}

asio::awaitable<void> RemoteFiles::duplicate(std::string from, std::string to) {
    check_exact(from);
    check_exact(to);
    // The read and the write share one operation and its deadline.
    co_await guarded<Done>([&](Operation& operation) -> asio::awaitable<Done> {
        // The source is read in full into memory before the destination is created, so a source
        // that is unreadable or over the limit leaves no new file behind.
        auto [bytes, attrs] = co_await transfer_snapshot(operation, from, kTransferLimit);
        // Creation is exclusive, so an existing `to` is refused, and so is copying a file onto
        // itself.
        co_await upload_inner(operation, to, bytes, attrs.permissions);
        co_return Done{};
    });
}

} // namespace tolvane::connection_core::files
