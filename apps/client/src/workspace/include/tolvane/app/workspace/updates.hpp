#pragma once

#include "tolvane/app/core/outcome.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

// Updating the application in three steps the user drives: check, download (signature verified), install.
// The platform's updater does the feed, the signature check, the installation and the restart; this module
// keeps what was found and downloaded between the steps and guards the installation.
namespace tolvane::app {

class Connections;
class Lifecycle;
class Bridge;
class AppHandle;

// What a check found.
struct AvailableUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;
    std::chrono::seconds download_timeout{0};
};

// What the page is told of an update found: its version and release notes (empty when it has none).
struct UpdateInfo {
    std::string version;
    std::string notes;

    static UpdateInfo of(const AvailableUpdate& update);
    std::string to_json() const;
};
json::PageRecord page_record(std::type_identity<UpdateInfo>);

// The settings the application imposes on the updater's HTTP client.
struct UpdaterSettings {
    bool https_only = true;
    std::chrono::seconds request_timeout{30};
};

// One updater made from the build's updater configuration. Failures throw tolvane::Error with the
// updater's own sentence, which reaches the user unchanged.
class Updater {
public:
    virtual ~Updater() = default;
    virtual boost::asio::awaitable<std::optional<AvailableUpdate>> check() = 0;
    // The package, after its signature was verified.
    virtual boost::asio::awaitable<std::vector<std::uint8_t>> download(const AvailableUpdate& update) = 0;
    // Checks the signature again and replaces the installed application.
    virtual boost::asio::awaitable<void> install(const AvailableUpdate& update,
                                                 std::span<const std::uint8_t> package) = 0;
};

// The platform's updater facility; a build without an update channel has none.
class UpdaterFacility {
public:
    virtual ~UpdaterFacility() = default;
    virtual std::unique_ptr<Updater> create(const json::Value& updater_section,
                                            const UpdaterSettings& settings) = 0;
    // Ends this process and starts the installed application; does not return.
    virtual void restart() = 0;
};

inline constexpr std::string_view kUpdatesNotConfigured = "Updates are not configured for this build.";
inline constexpr std::string_view kCheckForUpdateFirst = "Check for an update first.";
inline constexpr std::string_view kUpdateNeedsHttps = "Update downloads must use HTTPS.";
inline constexpr std::string_view kDraftsBeforeUpdate =
    "Save or discard recovered editor drafts before updating.";
inline constexpr std::string_view kDownloadFirst = "Download and verify the update first.";
inline constexpr std::string_view kRecoveryBeforeUpdate = "Editor recovery must be saved before updating.";

// What the three update commands need of the rest of the application.
struct UpdateEnvironment {
    AppHandle* app = nullptr;
    Bridge* bridge = nullptr;
    std::shared_ptr<Lifecycle> lifecycle;
    std::shared_ptr<Connections> connections;
};

// The pending update, in memory only; one lock serialises checking, downloading and installing.
class Updates {
public:
    boost::asio::awaitable<std::optional<UpdateInfo>> check(const UpdateEnvironment& env);
    boost::asio::awaitable<void> download();
    boost::asio::awaitable<void> install(const UpdateEnvironment& env);

    // For tests: whether an update, and its bytes, are pending.
    bool has_pending() const noexcept { return pending_.has_value(); }
    bool has_bytes() const noexcept { return pending_ && pending_->bytes.has_value(); }

private:
    struct Pending {
        std::shared_ptr<Updater> updater; // the one whose check found the update
        AvailableUpdate update;
        std::optional<std::vector<std::uint8_t>> bytes;
    };

    std::unique_ptr<Updater> make_updater(const UpdateEnvironment& env) const;

    async::AsyncMutex lock_;
    std::optional<Pending> pending_;
};

} // namespace tolvane::app
