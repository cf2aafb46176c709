/*
 * Carries an update through three steps that must come in order: check finds one and stores it in
 * pending_, download adds its bytes, and install uses both and restarts the app. Each step holds
 * lock_ until it ends, so they cannot overlap, and a download or install that comes too early
 * throws.
 */
#include "tolvane/app/workspace/updates.hpp"

#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/core/app_handle.hpp"
#include "tolvane/app/vault/quit_guard.hpp"
#include "tolvane/app/workspace/lifecycle.hpp"
#include "tolvane/app/workspace/release.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json_fields.hpp"

#include <atomic>

namespace tolvane::app {

namespace {

constexpr std::chrono::seconds kDownloadTimeout{300};

// May be null; updates_configured treats that as updates being off.
const json::Value* updater_section(const AppHandle& app) {
    return app.configuration().plugin_section(release::kUpdaterSection);
}

bool updates_enabled(const AppHandle& app) {
    const GeneratedConfiguration& config = app.configuration();
    return release::release_info(config.version.text(), config.plugin_section(release::kReleaseSection),
                                 updater_section(app))
        .updates_enabled;
}

struct UpdateSchema {
    static constexpr auto shape(std::type_identity<UpdateInfo>) {
        using json::Field;
        return json::shape("struct UpdateInfo", Field{"version", &UpdateInfo::version},
                           Field{"notes", &UpdateInfo::notes});
    }
    static constexpr std::string_view page_name(std::type_identity<UpdateInfo>) { return "AvailableUpdate"; }
};

} // namespace

UpdateInfo UpdateInfo::of(const AvailableUpdate& update) {
    return UpdateInfo{update.version, update.notes.value_or("")};
}

std::string UpdateInfo::to_json() const {
    return json::record_text<UpdateSchema>(*this);
}

json::PageRecord page_record(std::type_identity<UpdateInfo>) {
    return json::PageRecord::of<UpdateSchema, UpdateInfo>();
}

std::unique_ptr<Updater> Updates::make_updater(const UpdateEnvironment& env) const {
    UpdaterFacility* facility = env.app->updater();
    if (!facility)
        throw Error(std::string(kUpdatesNotConfigured));
    // The section is dereferenced without a test of its own. check calls this only after
    // updates_enabled, which is false when the section is absent.
    return facility->create(*updater_section(*env.app), UpdaterSettings{});
}

boost::asio::awaitable<std::optional<UpdateInfo>> Updates::check(const UpdateEnvironment& env) {
    if (!updates_enabled(*env.app))
        throw Error(std::string(kUpdatesNotConfigured));
    auto guard = co_await lock_.lock();
    // Whatever the outcome, nothing found earlier stays pending.
    pending_.reset();
    std::shared_ptr<Updater> updater = make_updater(env);
    std::optional<AvailableUpdate> found = co_await updater->check();
    if (!found)
        co_return std::nullopt;
    found->download_timeout = kDownloadTimeout;
    // This URL comes with the update that was found, not from the configuration, so the endpoint
    // test in updates_configured does not cover it.
    if (!release::secure_url(found->download_url))
        throw Error(std::string(kUpdateNeedsHttps));
    // Built before `found` is moved into pending_, after which its version and notes may be gone.
    UpdateInfo reply = UpdateInfo::of(*found);
    pending_ = Pending{std::move(updater), std::move(*found), std::nullopt};
    co_return reply;
}

// A failed download keeps what an earlier one verified.
boost::asio::awaitable<void> Updates::download() {
    auto guard = co_await lock_.lock();
    if (!pending_)
        throw Error(std::string(kCheckForUpdateFirst));
    std::vector<std::uint8_t> package = co_await pending_->updater->download(pending_->update);
    pending_->bytes = std::move(package);
}

boost::asio::awaitable<void> Updates::install(const UpdateEnvironment& env) {
    auto guard = co_await lock_.lock();
    // The three tests come before the package is taken, so a refusal here leaves the download in
    // place.
    if (commands::editor_recovery_pending(*env.bridge))
        throw Error(std::string(kDraftsBeforeUpdate));
    if (!pending_)
        throw Error(std::string(kCheckForUpdateFirst));
    if (!pending_->bytes)
        throw Error(std::string(kDownloadFirst));
    // From here on the bytes are no longer in pending_. If a later step throws, the update must be
    // downloaded again, but the result of the check remains.
    std::vector<std::uint8_t> package = std::move(*pending_->bytes);
    pending_->bytes.reset();

    co_await env.lifecycle->lock();
    co_await env.connections->close_all();
    // Drafts can reach memory while the vault locks; they must be saved by a user before anything restarts.
    if (commands::editor_recovery_pending(*env.bridge))
        throw Error(std::string(kRecoveryBeforeUpdate));

    // Raised just before the install and lowered when that fails with an Error; after a success it
    // stays set for the restart.
    std::atomic<bool>& approval = env.app->editor_exit_approval();
    approval.store(true, std::memory_order_seq_cst);
    try {
        co_await pending_->updater->install(pending_->update, package);
    } catch (const Error&) {
        package.clear();
        approval.store(false, std::memory_order_seq_cst);
        throw;
    }
    package.clear();
    pending_.reset();
    env.app->updater()->restart(); // a real restart never returns
}

} // namespace tolvane::app
