#pragma once

#include "tolvane/app/core/commands.hpp"

#include <string_view>
#include <vector>

namespace tolvane::app {

// The one declarative table of every command the core answers. It is also the page's contract:
// tools/page-contract prints from it the page's typed command list (apps/client/ui/src/api/commands.ts).
const std::vector<Command>& command_table();

// The row named exactly `name` (case-sensitive, no trimming), or nullptr.
const Command* find_command(std::string_view name) noexcept;

} // namespace tolvane::app
