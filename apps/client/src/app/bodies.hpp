#pragma once

// The command bodies of the application area that the table wires up; each returns its reply or throws
// tolvane::Error.

#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/workspace/release.hpp"
#include "tolvane/app/workspace/updates.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::app::bodies {

// Exit and release information (app_commands.cpp)
void app_exit(const Context& context);
release::ReleaseInfo app_release_info(const Context& context);
void app_open_release_link(const Context& context, std::string kind);
Awaitable<std::optional<UpdateInfo>> app_check_update(const Context& context);
Awaitable<void> app_download_update(const Context& context);
Awaitable<void> app_install_update(const Context& context);

} // namespace tolvane::app::bodies
