#pragma once

#include <filesystem>

// Checks on a local file the user chose to save into.
namespace tolvane::app::save_target {

// Nothing at `path`, or a regular file (which an atomic replace renames over): fine. A link, folder or any
// other kind of file: "Choose a regular file, not a link or folder". Anything else: the system's sentence.
void refuse_non_regular(const std::filesystem::path& path);

} // namespace tolvane::app::save_target
