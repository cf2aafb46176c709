#include "tolvane/app/quit_guard.hpp"

#include "tolvane/app/bridge.hpp"

namespace tolvane::app::commands {

// The bridge keeps no in-memory editor drafts yet, so nothing can be pending; the draft commands answer
// this from the bridge's pending-drafts slot once they hold one.
bool editor_recovery_pending(const Bridge&) { return false; }

} // namespace tolvane::app::commands
