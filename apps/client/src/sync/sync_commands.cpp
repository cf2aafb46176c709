/*
 * Answers the page's sync commands by handing each to the function of tolvane::app::sync that does
 * the work. Two checks come first: configuring, and approving a device, need user activation in
 * the context and throw before the bridge is copied. Everything else is passed on as it came.
 */
#include "bodies.hpp"
#include "tolvane/app/sync/sync.hpp"
#include "tolvane/common/error.hpp"

namespace tolvane::app::bodies {

Awaitable<sync::View> sync_status(const Context& context) {
    // Copied into this frame because the call below takes a reference, which must stay valid
    // across the co_await.
    Bridge bridge = *context.bridge;
    auto pending = sync::status(bridge);
    co_return co_await std::move(pending);
}

Awaitable<sync::View> sync_configure(const Context& context, sync::Configuration configuration) {
    // Configuring names the address every later sync sends the vault to.
    if (!context.user_activation)
        throw Error(std::string(sync::kAddressNeedsUser));
    Bridge bridge = *context.bridge;
    auto pending = sync::configure(bridge, std::move(configuration));
    co_return co_await std::move(pending);
}

Awaitable<std::tuple<sync::View, Snapshot>> sync_action(const Context& context, sync::Action action) {
    if (action.kind == sync::Action::Kind::Approve && !context.user_activation)
        throw Error(std::string(sync::kApprovalNeedsUser));
    Bridge bridge = *context.bridge;
    auto pending = sync::action(bridge, std::move(action));
    co_return co_await std::move(pending);
}

Awaitable<std::vector<sync_protocol::Enrollment>> sync_pending(const Context& context) {
    Bridge bridge = *context.bridge;
    auto pending = sync::pending(bridge);
    co_return co_await std::move(pending);
}

} // namespace tolvane::app::bodies
