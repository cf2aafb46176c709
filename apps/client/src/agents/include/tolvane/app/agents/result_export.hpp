#pragma once

#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/app/core/commands.hpp"
#include "tolvane/common/secret.hpp"

#include <filesystem>
#include <string>

// One command result kept outside the vault: a plain-text report in a .txt file the user chooses.
namespace tolvane::app::agents {

// The report of a record that has a result, sixteen items each ending in a line feed.
SecretString report_text(const Record& record);

// Writes the report to `path` through an exclusive 0600 temporary file and a rename, so the target is
// either fully replaced or untouched. "Choose a local .txt file for the result", "Choose a regular file,
// not a link or folder", "This request has no command output", "Choose a folder", or the system's error.
void save_export(const std::filesystem::path& path, const Record& record);

} // namespace tolvane::app::agents

namespace tolvane::app::bodies {

// "agent_export_result": the saved path as text, or null when the user cancelled the save dialog.
Awaitable<std::optional<std::string>> agent_export_result(const Context& context, std::string id);

} // namespace tolvane::app::bodies
