#pragma once

#include "tolvane/app/core/app_handle.hpp"
#include "tolvane/app/core/commands.hpp"
#include "tolvane/common/async/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The device side of uploads and downloads: the native dialogs, the remote name rules, reading the local
// file to upload and writing a downloaded one.
namespace tolvane::app::file_transfers {

inline constexpr std::size_t kLocalLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRemoteName = 4096;

// The reply of the dialog transfers: {"name","path","bytes"} in this order.
struct TransferSummary {
    std::string name;
    std::string path;
    std::uint64_t bytes = 0;
};
std::string to_json(const TransferSummary& summary);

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

} // namespace tolvane::app::file_transfers
