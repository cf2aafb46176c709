#include "bodies.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/workspace/lifecycle.hpp"
#include "tolvane/common/json.hpp"

#include <sys/stat.h>

namespace tolvane::app::bodies {

Awaitable<Outcome> startup_status(const Context& context) {
    const Bridge& bridge = *context.bridge;
    // Anything at the path counts, links followed; an entry that cannot be examined counts as none.
    struct stat st {};
    bool exists = ::stat(bridge.vault_path().c_str(), &st) == 0;
    bool locked = !co_await bridge.is_unlocked();
    SecretString out;
    json::BasicWriter<SecretString>(out)
        .begin_object()
        .key("vaultExists")
        .boolean(exists)
        .key("locked")
        .boolean(locked)
        .key("fixtureMode")
        .boolean(false)
        .key("fixtureKind")
        .null()
        .end_object();
    co_return Outcome::json(std::move(out));
}

Awaitable<Outcome> workspace_activity(const Context& context) {
    auto lifecycle = context.lifecycle;
    if (!lifecycle->activity())
        co_await lifecycle->check_idle();
    co_return Outcome::null();
}

Outcome workspace_preferences(const Context& context) {
    return Outcome::json(SecretString(context.lifecycle->preferences().to_json()));
}

Awaitable<Outcome> workspace_save_preferences(const Context& context, Preferences preferences) {
    auto lifecycle = context.lifecycle;
    co_await lifecycle->save_preferences(preferences);
    co_return Outcome::null();
}

} // namespace tolvane::app::bodies
