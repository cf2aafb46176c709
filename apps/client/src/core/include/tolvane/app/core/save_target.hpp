#pragma once

#include "tolvane/app/core/app_handle.hpp"
#include "tolvane/app/core/commands.hpp"
#include "tolvane/common/async/runtime.hpp"

#include <filesystem>
#include <optional>

// Choosing and checking a local file the user saves into.
namespace tolvane::app::save_target {

// The save dialog `request`, run on the blocking pool; nullopt when the user cancels. A dialog that cannot
// be shown fails with "The Save dialog could not be opened".
Awaitable<std::optional<std::filesystem::path>>
choose(AppHandle& app, async::Runtime::blocking_executor_type pool, DialogRequest request);

// Nothing at `path`, or a regular file (which an atomic replace renames over): fine. A link, folder or any
// other kind of file: "Choose a regular file, not a link or folder". Anything else: the system's sentence.
void refuse_non_regular(const std::filesystem::path& path);

} // namespace tolvane::app::save_target
