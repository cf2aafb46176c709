#include "tolvane/app/files/file_transfers.hpp"

#include "tolvane/app/core/save_target.hpp"
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/vault/storage_files.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::app::file_transfers {

namespace fs = std::filesystem;
namespace files = vault::storage::files;

namespace {

struct SummarySchema {
    static constexpr auto shape(std::type_identity<TransferSummary>) {
        using json::Field;
        return json::shape("struct TransferSummary", Field{"name", &TransferSummary::name},
                           Field{"path", &TransferSummary::path}, Field{"bytes", &TransferSummary::bytes});
    }
};

} // namespace

std::string to_json(const TransferSummary& summary) {
    return json::record_text<SummarySchema>(summary);
}

json::PageRecord page_record(std::type_identity<TransferSummary>) {
    return json::PageRecord::of<SummarySchema, TransferSummary>();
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

// A download is written in batches of this size while it arrives, each batch's writeback started at once,
// and flushed to stable storage every few MiB: with the writeback alone the final fsync still waited for
// the disk's own cache to take the whole file (on a virtual disk, the host writing it out).
constexpr std::size_t kWritebackBatch = 512 * 1024;
constexpr std::size_t kFlushEvery = 2 * 1024 * 1024;

// Names the file the user chose: the temporary file beside it is hidden and gone once the save fails.
[[noreturn]] void fail_writing(int error, const fs::path& target) {
    throw Error(std::string(std::strerror(error)) + " at path \"" +
                text::lossy_utf8(target.native(), text::Replacement::each_byte) + "\"");
}

// Writes `bytes` at `offset`; 0 or the errno of the failed write.
int write_at(int fd, std::span<const unsigned char> bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto wrote =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return errno;
        done += static_cast<std::size_t>(wrote);
    }
    return 0;
}

// What `save_download` refuses before it makes the temporary file.
void check_download(const fs::path& path, std::size_t size) {
    if (!path.is_absolute())
        throw Error("Choose a local location for the download");
    if (size > kLocalLimit)
        throw Error("Downloads are limited to 16 MiB");
    save_target::refuse_non_regular(path);
    if (path.parent_path().empty() || path.filename().empty())
        throw Error("Choose a folder for the download");
}

std::pair<files::Fd, fs::path> create_temporary(const fs::path& path) {
    return with_context("Could not create the download; choose a writable folder",
                        [&] { return files::create_unique(path.parent_path(), ".tmp", ""); });
}

// The regular file `path` names now, held open; an empty Fd when there is none. Replacing a file drops
// its last name, and the system then frees its pages and blocks inside the rename (about 5 ms for 16 MiB
// here); while it is held open that work waits for the Fd's close instead.
files::Fd hold_replaced(const fs::path& path) {
    files::Fd held(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (held.get() >= 0 && (::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        held.close();
    return held;
}

// The written temporary file flushed to stable storage and renamed onto `path`. Gives the file it
// replaced, held open, so that the caller chooses where its freeing happens.
files::Fd commit(files::Fd& fd, const fs::path& temporary, const fs::path& path) {
    if (::fsync(fd.get()) != 0)
        fail_writing(errno, path);
    fd.close();
    files::Fd replaced = hold_replaced(path);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        files::fail_system(errno);
    return replaced;
}

} // namespace

void save_download(const fs::path& path, const std::vector<unsigned char>& bytes) {
    check_download(path, bytes.size());
    auto [fd, temporary] = create_temporary(path);
    try {
        if (int error = write_at(fd.get(), bytes, 0))
            fail_writing(error, path);
        commit(fd, temporary, path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

// Shared by the sink, the pool's batch jobs and `finish`. At most one job is posted at a time; once
// `finished` is set no job takes another batch, and `finish` waits only for one being written.
struct StreamedSave::State {
    State(fs::path target, files::Fd fd, fs::path temporary, async::Runtime::blocking_executor_type pool)
        : target(std::move(target))
        , fd(std::move(fd))
        , temporary(std::move(temporary))
        , pool(pool) {
        pending.reserve(2 * kWritebackBatch);
    }

    const fs::path target;
    files::Fd fd;
    const fs::path temporary;
    async::Runtime::blocking_executor_type pool;

    std::mutex mutex;
    std::condition_variable idle;
    std::vector<unsigned char> pending; // arrived, starting at `queued`
    std::uint64_t queued = 0;           // taken by the jobs: [0, queued) is written, unless `error`
    int error = 0;                      // the first failed write's errno
    bool posted = false;
    bool writing = false;
    bool finished = false;
    bool settled = false; // renamed into place or removed

    static void add(const std::shared_ptr<State>& state, std::span<const unsigned char> run);
    void write_batches();
};

void StreamedSave::State::add(const std::shared_ptr<State>& state, std::span<const unsigned char> run) {
    std::lock_guard lock(state->mutex);
    state->pending.insert(state->pending.end(), run.begin(), run.end());
    if (state->posted || state->finished || state->pending.size() < kWritebackBatch)
        return;
    state->posted = true;
    boost::asio::post(state->pool, [state] { state->write_batches(); });
}

// Writes what has arrived while there is a batch of it, starting each batch's writeback once written and
// flushing what is written every `kFlushEvery` bytes.
void StreamedSave::State::write_batches() {
    std::vector<unsigned char> batch;
    batch.reserve(2 * kWritebackBatch);
    std::unique_lock lock(mutex);
    while (!finished && error == 0 && pending.size() >= kWritebackBatch) {
        batch.swap(pending);
        const std::uint64_t at = queued;
        queued += batch.size();
        writing = true;
        lock.unlock();
        int failed = write_at(fd.get(), batch, at);
        if (failed == 0)
            ::sync_file_range(fd.get(), static_cast<off_t>(at), static_cast<off_t>(batch.size()),
                              SYNC_FILE_RANGE_WRITE);
        if (failed == 0 && (at + batch.size()) / kFlushEvery != at / kFlushEvery)
            ::fdatasync(fd.get());
        batch.clear();
        lock.lock();
        writing = false;
        error = error != 0 ? error : failed;
    }
    posted = false;
    idle.notify_all();
}

StreamedSave::StreamedSave(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

std::shared_ptr<StreamedSave> StreamedSave::begin(const fs::path& path,
                                                  async::Runtime::blocking_executor_type pool) {
    try {
        check_download(path, 0);
        auto [fd, temporary] = create_temporary(path);
        auto state = std::make_shared<State>(path, std::move(fd), std::move(temporary), pool);
        return std::shared_ptr<StreamedSave>(new StreamedSave(std::move(state)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

StreamedSave::~StreamedSave() {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    if (!state_->settled)
        ::unlink(state_->temporary.c_str());
}

std::function<void(std::span<const unsigned char>)> StreamedSave::sink() const {
    return [state = state_](std::span<const unsigned char> run) {
        State::add(state, run);
    };
}

void StreamedSave::finish(const std::vector<unsigned char>& bytes) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.finished = true;
    s.idle.wait(lock, [&] { return !s.writing; });
    s.settled = true;
    lock.unlock();
    try {
        check_download(s.target, bytes.size());
        if (s.error != 0)
            fail_writing(s.error, s.target);
        // The runs written are the start of `bytes`; the rest comes from `bytes` itself.
        const std::size_t written = static_cast<std::size_t>(std::min<std::uint64_t>(s.queued, bytes.size()));
        if (int error = write_at(s.fd.get(), std::span(bytes).subspan(written), written))
            fail_writing(error, s.target);
        // The reply waits for the durable rename, not for the replaced file's freeing.
        boost::asio::post(s.pool, [replaced = commit(s.fd, s.temporary, s.target)] {});
    } catch (...) {
        ::unlink(s.temporary.c_str());
        throw;
    }
}

void save_download(const fs::path& path, const std::vector<unsigned char>& bytes, StreamedSave* streamed) {
    if (streamed != nullptr)
        streamed->finish(bytes);
    else
        save_download(path, bytes);
}

} // namespace tolvane::app::file_transfers
