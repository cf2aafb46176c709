#pragma once

#include "tolvane/app/core/app_handle.hpp"
#include "tolvane/app/core/commands.hpp"
#include "tolvane/common/async/runtime.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

// Saving a vault's recovery key text into a plain ".txt" file of the user's choice.
namespace tolvane::app::recovery_export {

// The save dialog ("Save recovery key"), run on the blocking pool; nullopt when the user cancels. A dialog
// that cannot be shown fails with "The Save dialog could not be opened".
Awaitable<std::optional<std::filesystem::path>>
choose_destination(AppHandle& app, async::Runtime::blocking_executor_type pool);

// The outer form "recovery-v1:<32 lowercase hex>:<64 lowercase hex>", else "Invalid recovery key".
void validate_key(std::string_view key);

// Writes exactly the key text to `path` through an owner-only temporary file in the same folder, flushed
// and renamed over the target (an existing regular file is replaced, anything else refused). On failure
// the target is unchanged and no temporary file is left. Blocks.
void save(const std::filesystem::path& path, std::string_view key);

// True when `path` ends in an extension of exactly the three letters "txt", in any letter case.
bool has_txt_extension(const std::filesystem::path& path);

} // namespace tolvane::app::recovery_export
