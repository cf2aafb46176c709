// The application commands of the shell's own area: approving the exit and the release information.
#include "bodies.hpp"
#include "tolvane/app/core/app_handle.hpp"
#include "tolvane/app/vault/quit_guard.hpp"
#include "tolvane/app/workspace/release.hpp"
#include "tolvane/app/workspace/updates.hpp"

#include <atomic>

namespace tolvane::app::bodies {

namespace {

release::ReleaseInfo current_release(const AppHandle& app) {
    const GeneratedConfiguration& config = app.configuration();
    return release::release_info(config.version.text(), config.plugin_section(release::kReleaseSection),
                                 config.plugin_section(release::kUpdaterSection));
}

} // namespace

void app_exit(const Context& context) {
    if (commands::editor_recovery_pending(*context.bridge))
        throw Error(std::string(commands::kEditorRecoveryUnsaved));
    // The approval is consumed by the exit request this asks for (or the next one, if that is held back).
    context.app->editor_exit_approval().store(true, std::memory_order_seq_cst);
    context.app->request_exit(0);
}

release::ReleaseInfo app_release_info(const Context& context) {
    return current_release(*context.app);
}

void app_open_release_link(const Context& context, std::string kind) {
    release::ReleaseInfo info = current_release(*context.app);
    const std::optional<std::string>* link = nullptr;
    if (kind == "feedback")
        link = &info.feedback_url;
    else if (kind == "website")
        link = &info.website_url;
    else
        throw Error("Unknown release link.");
    if (!*link)
        throw Error("This build has no configured public link.");
    // A failure to open is the opener's own sentence, unchanged.
    context.app->open_url(release::link_to_open(**link));
}

namespace {

UpdateEnvironment update_environment(const Context& context) {
    return {context.app, context.bridge, context.lifecycle, context.connections};
}

} // namespace

Awaitable<std::optional<UpdateInfo>> app_check_update(const Context& context) {
    co_return co_await context.updates->check(update_environment(context));
}

Awaitable<void> app_download_update(const Context& context) {
    co_return co_await context.updates->download();
}

Awaitable<void> app_install_update(const Context& context) {
    co_return co_await context.updates->install(update_environment(context));
}

} // namespace tolvane::app::bodies
