/*
 * Takes a recovery key from a text file the user picks and opens the vault with it. The dialog and
 * the file reading run on the blocking pool, while the command coroutine at the end orders the
 * steps: pick a file, take the lifecycle gate, compare the lock epoch, read and validate the key,
 * then hand it to the bridge for an unlock or a restore. The epoch is read before the dialog
 * opens, because the gate is not held while the user chooses.
 */
#include "tolvane/app/workspace/recovery_import.hpp"

#include "bodies.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/recovery_export.hpp"
#include "tolvane/app/workspace/lifecycle.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/vault/storage_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::app::recovery_import {

namespace files = vault::storage::files;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

DialogRequest source_request() {
    return DialogRequest{.title = "Choose recovery file",
                         .file_name = "",
                         .filters = {{"Recovery key text file", {"txt"}}},
                         .listed_as_recent = false};
}

// Non-blocking, so a FIFO or device picked in the dialog cannot hang the open while the lifecycle gate is
// held; regular files ignore the flag.
files::Fd open_for_reading(const fs::path& path) {
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // errno is copied at once, since work done before the lambda runs could overwrite it.
        const int error = errno;
        with_context("Could not open the recovery file", [error] { files::fail_system(error); });
    }
    return files::Fd(fd);
}

// Up to kMaxFileBytes + 1 bytes, so a file that grew since its size was read shows as too large.
SecretString read_bounded(int fd) {
    SecretString buffer;
    buffer.resize(kMaxFileBytes + 1);
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the end of the file
    // or a full buffer.
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw Error("The recovery file must contain plain UTF-8 text");
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    buffer.resize(filled);
    return buffer;
}

// The first trim uncovers a byte order mark that stands behind blanks, and the last one removes
// blanks between the mark and the key. The result is a view into `content`, which must outlive it.
std::string_view trim_key(std::string_view content) {
    std::string_view key = text::trim_white_space(content);
    while (key.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        key.remove_prefix(kByteOrderMark.size());
    return text::trim_white_space(key);
}

} // namespace

Awaitable<std::optional<fs::path>> choose_source(AppHandle& app,
                                                 async::Runtime::blocking_executor_type pool) {
    auto job = [&app] {
        return app.dialogs().open_file(source_request());
    };
    try {
        co_return co_await async::run_blocking(pool, std::move(job));
    } catch (const Error& e) {
        throw Error("The file chooser could not be opened", e);
    } catch (...) {
        throw Error("The file chooser could not be opened");
    }
}

SecretString load(const fs::path& path) {
    if (!path.is_absolute() || !recovery_export::has_txt_extension(path))
        throw Error("Choose the recovery-key .txt file, not an encrypted vault backup");
    files::Fd fd = open_for_reading(path);
    // The checks use the open descriptor and not the path, so they describe the very file that is
    // read below even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        files::fail_system(errno);
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFileBytes))
        throw Error("Choose a recovery-key text file under 4 KiB");
    const SecretString content = read_bounded(fd.get());
    if (!text::is_valid_utf8(content.view()))
        throw Error("The recovery file must contain plain UTF-8 text");
    fd.close();
    // The size is tested again on the bytes actually read, because the file may have grown after
    // fstat.
    if (content.size() > kMaxFileBytes)
        throw Error("Recovery file exceeds 4 KiB");
    const std::string_view key = trim_key(content.view());
    with_context("This file does not contain a valid recovery key",
                 [&] { recovery_export::validate_key(key); });
    // `key` only points into `content`, so it is copied before `content` goes out of scope.
    return SecretString(key);
}

Awaitable<SecretString> open(async::Runtime::blocking_executor_type pool, fs::path path) {
    // The job owns its path, as it runs on a pool thread and not in this coroutine.
    auto job = [path = std::move(path)] {
        return load(path);
    };
    co_return co_await async::run_blocking(pool, std::move(job));
}

} // namespace tolvane::app::recovery_import

namespace tolvane::app {

Awaitable<std::optional<Snapshot>> bodies::vault_use_recovery_file(const Context& context,
                                                                   std::optional<std::string> backup) {
    // Everything needed from `context` is taken before the first suspension; no later step reads
    // it.
    Bridge bridge = *context.bridge;
    auto lifecycle = context.lifecycle;
    auto connections = context.connections;
    const std::uint64_t epoch = bridge.lock_epoch();
    // No lock is held while the dialog is shown; a lock meanwhile is caught by the epoch below.
    auto choosing = recovery_import::choose_source(*context.app, bridge.blocking_pool());
    std::optional<std::filesystem::path> chosen = co_await std::move(choosing);
    if (!chosen)
        co_return std::nullopt;
    // The shell's dialogs offer local files only; an empty answer is the one sign of anything else.
    if (chosen->empty())
        throw Error("Choose a local recovery file");
    auto gate = co_await lifecycle->gate().lock();
    // Compared only once the gate is held, so no other command that takes the gate can change the
    // vault between this test and the steps below.
    if (bridge.lock_epoch() != epoch)
        throw Error("The vault changed. Choose your recovery file again.");
    // Only a restore closes the connections first, as vault_restore does; a plain unlock leaves
    // them alone, like vault_unlock.
    if (backup)
        co_await connections->close_all();
    auto loading = recovery_import::open(bridge.blocking_pool(), std::move(*chosen));
    SecretString key = co_await std::move(loading);
    std::optional<Snapshot> snapshot;
    if (backup) {
        auto restoring = bridge.restore(std::move(*backup), std::move(key), true);
        snapshot = co_await std::move(restoring);
    } else {
        auto unlocking = bridge.unlock(std::move(key), true);
        snapshot = co_await std::move(unlocking);
    }
    // Reached only when the unlock or restore did not throw, and still inside the gate.
    co_await lifecycle->unlocked();
    co_return snapshot;
}

} // namespace tolvane::app
