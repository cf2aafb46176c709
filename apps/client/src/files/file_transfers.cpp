#include "tolvane/app/files/file_transfers.hpp"

#include "tolvane/app/core/save_target.hpp"
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/vault/storage_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::app::file_transfers {

namespace fs = std::filesystem;
namespace files = vault::storage::files;

std::string to_json(const TransferSummary& summary) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("name").string(summary.name).key("path").string(summary.path);
    w.key("bytes").unsigned_int(summary.bytes).end_object();
    return out;
}

namespace {

// Runs on the blocking pool; the shell's dialogs hand the dialog to the main loop and wait for it.
std::function<std::optional<fs::path>()> dialog_job(AppHandle& app, DialogRequest request, bool save) {
    auto shared = std::make_shared<DialogRequest>(std::move(request));
    return [&app, shared, save] {
        return save ? app.dialogs().save_file(*shared) : app.dialogs().open_file(*shared);
    };
}

} // namespace

// The requests are built outside the awaited expressions (see common/async/async.hpp).
Awaitable<std::optional<fs::path>>
choose_download(AppHandle& app, async::Runtime::blocking_executor_type pool, std::string default_name) {
    // The server's name as the files panel shows it: a hidden or reordering character would make the
    // local name read as something else.
    DialogRequest request{"Save downloaded file", text::marked(default_name), {}};
    auto job = dialog_job(app, std::move(request), true);
    co_return co_await async::run_blocking(pool, std::move(job));
}

Awaitable<std::optional<fs::path>> choose_upload(AppHandle& app,
                                                 async::Runtime::blocking_executor_type pool) {
    DialogRequest request{"Upload file (up to 16 MiB)", "", {}};
    auto job = dialog_job(app, std::move(request), false);
    co_return co_await async::run_blocking(pool, std::move(job));
}

std::string remote_name(std::string_view path) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name.size() > kMaxRemoteName || name == "." || name == ".." ||
        name.find('\0') != std::string_view::npos)
        throw Error("Choose a valid remote file name");
    return std::string(name);
}

std::pair<std::string, std::string> upload_target(std::string_view directory, const fs::path& local) {
    if (directory.empty() || directory.find('\0') != std::string_view::npos)
        throw Error("Invalid remote directory");
    auto local_name = local.filename().native();
    if (local_name.empty() || !text::is_valid_utf8(local_name))
        throw Error("The file name must be valid UTF-8");
    auto name = remote_name(local_name);
    while (!directory.empty() && directory.back() == '/')
        directory.remove_suffix(1);
    std::string path = std::string(directory) + "/" + name;
    if (path.size() > kMaxRemoteName)
        throw Error("Remote path is too long");
    return {std::move(name), std::move(path)};
}

std::vector<unsigned char> read_upload(const fs::path& path) {
    if (!path.is_absolute())
        throw Error("Choose a local file to upload");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw Error("Could not open the selected file");
    if (!S_ISREG(st.st_mode))
        throw Error("Choose a regular file, not a link or folder");
    // A link or a FIFO put in its place after the look above is refused here and never blocks the pool.
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        throw Error("Could not read the selected file");
    if (::fstat(fd.get(), &st) != 0)
        files::fail_system(errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kLocalLimit)
        throw Error("Uploads are limited to regular files up to 16 MiB");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    // One byte past the limit shows a file that grew since its status was read.
    while (have < kLocalLimit + 1) {
        if (have == bytes.size())
            bytes.resize(std::min(kLocalLimit + 1, bytes.size() * 2));
        auto n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            files::fail_system(errno);
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    if (have > kLocalLimit)
        throw Error("Uploads are limited to 16 MiB");
    bytes.resize(have);
    return bytes;
}

namespace {

void write_all(int fd, const std::vector<unsigned char>& bytes, const fs::path& temporary) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            throw Error(std::string(std::strerror(errno)) + " at path \"" +
                        text::lossy_utf8(temporary.native(), text::Replacement::each_byte) + "\"");
        done += static_cast<std::size_t>(wrote);
    }
}

} // namespace

void save_download(const fs::path& path, const std::vector<unsigned char>& bytes) {
    if (!path.is_absolute())
        throw Error("Choose a local location for the download");
    if (bytes.size() > kLocalLimit)
        throw Error("Downloads are limited to 16 MiB");
    save_target::refuse_non_regular(path);
    const fs::path folder = path.parent_path();
    if (folder.empty() || path.filename().empty())
        throw Error("Choose a folder for the download");
    auto created = with_context("Could not create the download; choose a writable folder",
                                [&] { return files::create_unique(folder, ".tmp", ""); });
    files::Fd fd = std::move(created.first);
    const fs::path temporary = std::move(created.second);
    try {
        write_all(fd.get(), bytes, temporary);
        if (::fsync(fd.get()) != 0)
            files::fail_system(errno);
        fd.close();
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            files::fail_system(errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

} // namespace tolvane::app::file_transfers
