#pragma once

#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/core/commands.hpp"

#include <memory>
#include <string>

namespace tolvane::app::commands {

// A dialog transfer waits for the user and the local disk; before and after each such wait the tab must
// still hold the very session the command started with, and it must be open ("The session changed or
// closed. Connect again before transferring files."). The lookup's own errors pass through.
Awaitable<void> recheck_transfer_session(Connections& connections, std::string id,
                                         const std::shared_ptr<connection_core::session::Session>& captured);

} // namespace tolvane::app::commands
