/*
 * Reports the startup state and passes activity and preference commands on to the lifecycle
 * object. The status joins a file system test with the bridge's lock state, and one schema serves
 * both its JSON text and its page record.
 */
#include "bodies.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/workspace/lifecycle.hpp"
#include "tolvane/common/json_fields.hpp"

#include <sys/stat.h>

namespace tolvane::app {

namespace {

struct StartupSchema {
    static constexpr auto shape(std::type_identity<StartupStatus>) {
        using json::Field;
        return json::shape("struct StartupStatus", Field{"vaultExists", &StartupStatus::vault_exists},
                           Field{"locked", &StartupStatus::locked},
                           Field{"fixtureMode", &StartupStatus::fixture_mode},
                           Field{"fixtureKind", &StartupStatus::fixture_kind, json::Need::Optional});
    }
};

} // namespace

std::string to_json(const StartupStatus& status) {
    return json::record_text<StartupSchema>(status);
}

json::PageRecord page_record(std::type_identity<StartupStatus>) {
    return json::PageRecord::of<StartupSchema, StartupStatus>();
}

} // namespace tolvane::app

namespace tolvane::app::bodies {

Awaitable<StartupStatus> startup_status(const Context& context) {
    const Bridge& bridge = *context.bridge;
    // The fixture fields keep the values StartupStatus starts with; only the other two are set
    // here.
    StartupStatus status;
    // Anything at the path counts, links followed; an entry that cannot be examined counts as none.
    struct stat st {};
    status.vault_exists = ::stat(bridge.vault_path().c_str(), &st) == 0;
    // Asked of the bridge separately from the file test, so the two fields do not depend on each
    // other.
    status.locked = !co_await bridge.is_unlocked();
    co_return status;
}

Awaitable<void> workspace_activity(const Context& context) {
    auto lifecycle = context.lifecycle;
    // When activity() returns false, the idle check is awaited before the command finishes;
    // otherwise nothing suspends.
    if (!lifecycle->activity())
        co_await lifecycle->check_idle();
}

Preferences workspace_preferences(const Context& context) {
    return context.lifecycle->preferences();
}

Awaitable<void> workspace_save_preferences(const Context& context, Preferences preferences) {
    auto lifecycle = context.lifecycle;
    co_await lifecycle->save_preferences(preferences);
}

} // namespace tolvane::app::bodies
