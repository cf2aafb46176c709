#pragma once

// The command bodies of the sync area that the table wires up; each returns its reply or throws
// tolvane::Error.

#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/sync/sync.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::app::bodies {

// Sync (sync_commands.cpp)
Awaitable<sync::View> sync_status(const Context& context);
Awaitable<sync::View> sync_configure(const Context& context, sync::Configuration configuration);
Awaitable<std::tuple<sync::View, Snapshot>> sync_action(const Context& context, sync::Action action);
Awaitable<std::vector<sync_protocol::Enrollment>> sync_pending(const Context& context);

} // namespace tolvane::app::bodies
