#pragma once

#include "tolvane/app/core/app_handle.hpp"
#include "tolvane/app/core/commands.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/secret.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>

// Reading a recovery key text back from a file the user picks.
namespace tolvane::app::recovery_import {

inline constexpr std::size_t kMaxFileBytes = 4096;

// The open dialog ("Choose recovery file"), run on the blocking pool; nullopt when the user cancels. A
// dialog that cannot be shown fails with "The file chooser could not be opened".
Awaitable<std::optional<std::filesystem::path>> choose_source(AppHandle& app,
                                                              async::Runtime::blocking_executor_type pool);

// The key text of a recovery file: at most 4096 bytes of UTF-8, white space and leading byte order marks
// around it ignored, in the outer form of a recovery key. Every buffer that held it is wiped. Blocks.
SecretString load(const std::filesystem::path& path);

// `load` as a job on the blocking pool.
Awaitable<SecretString> open(async::Runtime::blocking_executor_type pool, std::filesystem::path path);

} // namespace tolvane::app::recovery_import
