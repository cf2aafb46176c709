#pragma once

// What the quit guard asks of the vault session: whether editor drafts exist only in memory.
namespace tolvane::app {

class Bridge;

namespace commands {

// True while editor drafts have been accepted in memory but not yet written into the vault file. Used by
// app_exit, the window close and exit handling of the shell, and the update install.
bool editor_recovery_pending(const Bridge& bridge);

// The refusal of app_exit (and of the page's window destruction) while drafts are pending.
inline constexpr char kEditorRecoveryUnsaved[] =
    "Editor recovery has not been saved to disk. Unlock the vault, "
    "then save or discard the recovered edits before quitting.";

} // namespace commands
} // namespace tolvane::app
