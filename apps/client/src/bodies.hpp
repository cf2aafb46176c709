#pragma once

// The command bodies the table wires up; each returns its reply or throws tolvane::Error.

#include "tolvane/app/commands.hpp"
#include "tolvane/app/preferences.hpp"

namespace tolvane::app::bodies {

// Application shell
Awaitable<Outcome> startup_status(const Context& context);
Awaitable<Outcome> workspace_activity(const Context& context);
Outcome workspace_preferences(const Context& context);
Awaitable<Outcome> workspace_save_preferences(const Context& context, Preferences preferences);

// Vault lifecycle
Awaitable<Outcome> vault_lock(const Context& context);

} // namespace tolvane::app::bodies
