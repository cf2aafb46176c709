#include "bodies.hpp"
#include "tolvane/app/sync/sync.hpp"
#include "tolvane/common/error.hpp"

namespace tolvane::app::bodies {

Awaitable<Outcome> sync_status(const Context& context) {
    Bridge bridge = *context.bridge;
    auto pending = sync::status(bridge);
    co_return Outcome::json(co_await std::move(pending));
}

Awaitable<Outcome> sync_configure(const Context& context, sync::Configuration configuration) {
    // Configuring names the address every later sync sends the vault to.
    if (!context.user_activation)
        throw Error(std::string(sync::kAddressNeedsUser));
    Bridge bridge = *context.bridge;
    auto pending = sync::configure(bridge, std::move(configuration));
    co_return Outcome::json(co_await std::move(pending));
}

Awaitable<Outcome> sync_action(const Context& context, sync::Action action) {
    if (action.kind == sync::Action::Kind::Approve && !context.user_activation)
        throw Error(std::string(sync::kApprovalNeedsUser));
    Bridge bridge = *context.bridge;
    auto pending = sync::action(bridge, std::move(action));
    co_return Outcome::json(co_await std::move(pending));
}

Awaitable<Outcome> sync_pending(const Context& context) {
    Bridge bridge = *context.bridge;
    auto pending = sync::pending(bridge);
    co_return Outcome::json(co_await std::move(pending));
}

} // namespace tolvane::app::bodies
