#pragma once

// The command bodies of the workspace area that the table wires up; each returns its reply or throws
// tolvane::Error.

#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/snapshot.hpp"
#include "tolvane/app/workspace/preferences.hpp"
#include "tolvane/common/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tolvane::app {

// The reply of "startup_status": whether a vault file exists and whether no vault is open. The fixture
// keys are always false and null.
struct StartupStatus {
    bool vault_exists = false;
    bool locked = true;
    bool fixture_mode = false;
    std::optional<std::string> fixture_kind;
};
// From its field list.
std::string to_json(const StartupStatus& status);
json::PageRecord page_record(std::type_identity<StartupStatus>);

} // namespace tolvane::app

namespace tolvane::app::bodies {

// Start-up and preferences
Awaitable<StartupStatus> startup_status(const Context& context);
Awaitable<void> workspace_activity(const Context& context);
Preferences workspace_preferences(const Context& context);
Awaitable<void> workspace_save_preferences(const Context& context, Preferences preferences);

// Opening, locking and replacing the vault, inside the lifecycle gate (vault_lifecycle_commands.cpp)
Awaitable<CreatedVault> vault_create(const Context& context, SecretString password);
Awaitable<Snapshot> vault_unlock(const Context& context, SecretString secret, bool recovery);
Awaitable<Snapshot> vault_restore(const Context& context, std::string backup, SecretString secret,
                                  bool recovery);
Awaitable<std::string> vault_archive_locked(const Context& context, bool confirmed);
Awaitable<void> vault_lock(const Context& context);

// Opening the vault with a recovery key file (recovery_import.cpp)
Awaitable<std::optional<Snapshot>> vault_use_recovery_file(const Context& context,
                                                           std::optional<std::string> backup);

} // namespace tolvane::app::bodies
