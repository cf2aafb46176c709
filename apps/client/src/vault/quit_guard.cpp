/*
 * Lets quit handling ask about unsaved drafts without including the vault handle's header.
 */
#include "tolvane/app/vault/quit_guard.hpp"

#include "tolvane/app/vault/bridge.hpp"

namespace tolvane::app::commands {

bool editor_recovery_pending(const Bridge& bridge) {
    return bridge.editor_recovery_pending();
}

} // namespace tolvane::app::commands
