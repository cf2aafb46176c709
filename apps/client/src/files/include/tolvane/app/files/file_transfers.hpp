#pragma once

#include "tolvane/app/core/app_handle.hpp"
#include "tolvane/app/core/commands.hpp"
#include "tolvane/common/async/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The device side of uploads and downloads: the native dialogs, the remote name rules, reading the local
// file to upload and writing a downloaded one.
namespace tolvane::app::file_transfers {

inline constexpr std::size_t kLocalLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRemoteName = 4096;

// The reply of the dialog transfers.
struct TransferSummary {
    std::string name;
    std::string path;
    std::uint64_t bytes = 0;
};
std::string to_json(const TransferSummary& summary);
json::PageRecord page_record(std::type_identity<TransferSummary>);

// The native dialogs, run as jobs on the blocking pool (the shell hands them to the main loop); nullopt
// when the user cancels. A dialog that cannot be shown fails with the shell's error.
Awaitable<std::optional<std::filesystem::path>>
choose_download(AppHandle& app, async::Runtime::blocking_executor_type pool, std::string default_name);
Awaitable<std::optional<std::filesystem::path>> choose_upload(AppHandle& app,
                                                              async::Runtime::blocking_executor_type pool);

// The last component of a remote path: 1 to 4096 bytes, not "." or "..", no NUL ("Choose a valid remote
// file name").
std::string remote_name(std::string_view path);

// The name of the local file and the remote path it is uploaded to inside `directory`.
std::pair<std::string, std::string> upload_target(std::string_view directory,
                                                  const std::filesystem::path& local);

// The bytes of a regular local file of at most 16 MiB. Blocking.
std::vector<unsigned char> read_upload(const std::filesystem::path& path);

// Writes `bytes` to `path` through an exclusive owner-only temporary file beside it and a rename, so the
// target is either untouched or replaced whole. Blocking.
void save_download(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

// A download written into its temporary file while it arrives: the runs of content the transfer
// assembles are written on the blocking pool in batches, their writeback started at once and flushed
// every few MiB, so that the fsync before the rename finds little left to do. Dropped unfinished, it
// removes its temporary file.
class StreamedSave {
public:
    // Blocking. Makes the temporary file beside `path`; nullptr when `save_download` would refuse `path` or
    // the file cannot be made, so that the whole save after the download says why.
    static std::shared_ptr<StreamedSave> begin(const std::filesystem::path& path,
                                               async::Runtime::blocking_executor_type pool);
    ~StreamedSave();
    StreamedSave(const StreamedSave&) = delete;
    StreamedSave& operator=(const StreamedSave&) = delete;

    // For `RemoteFiles::download`: takes each run in order from offset 0, on any one thread at a time.
    std::function<void(std::span<const unsigned char>)> sink() const;

    // Blocking: `save_download` of the downloaded `bytes`, whose runs the sink was given, with the same
    // checks, sentences and durable rename; the batches already written are not written again.
    void finish(const std::vector<unsigned char>& bytes);

    struct State;

private:
    explicit StreamedSave(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// `streamed->finish(bytes)` when the download was written as it arrived, else `save_download`. Blocking.
void save_download(const std::filesystem::path& path, const std::vector<unsigned char>& bytes,
                   StreamedSave* streamed);

} // namespace tolvane::app::file_transfers
