#pragma once

#include "tolvane/app/core/app_handle.hpp"
#include "tolvane/app/core/build_identity.hpp"
#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/core/outcome.hpp"
#include "tolvane/app/sync/automatic.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/workspace/lifecycle.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/json.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tolvane::app {

class Connections;

// The per-user data directory: $XDG_DATA_HOME (or ~/.local/share) joined with the application identifier,
// as the desktop resolves it. May come out relative when XDG_DATA_HOME is; setup refuses that.
std::filesystem::path default_data_directory();

struct ApplicationOptions {
    // The running application's handle (events, dialogs, URLs, exit). Required.
    std::shared_ptr<AppHandle> app;
    // The application data directory; resolved with default_data_directory() when absent.
    std::optional<std::filesystem::path> data_directory;
    // Threads of the asynchronous run time and of its blocking pool. One task thread: nothing blocks on
    // it, and handing each wake-up between two threads cost a third of the CPU of a busy terminal.
    std::size_t threads = 1;
    std::size_t blocking_threads = 4;
    // The idle clock; the monotonic system clock when absent (tests step their own).
    std::shared_ptr<const IdleClock> idle_clock;
    // Builds the connection manager over the bridge; the application's own when absent.
    std::function<std::shared_ptr<Connections>(const Bridge&)> make_connections;
    // The automatic sync loop's timings and run; the real ones when left as they are.
    sync::AutomaticOptions automatic;
};

// The assembled core: the run time, the vault handle, the connection manager, the lifecycle with its idle
// watcher, and the command table they answer.
class Application {
public:
    // The start-up setup, in order: the data directory (which must be absolute, else "Vault directory must
    // be absolute"), Bridge on "user-vault.json", Connections, the preferences from "preferences.json" (a
    // bad file stops start-up), Lifecycle and its idle watcher, the automatic sync loop (which emits
    // "sync-updated" after every run). Throws tolvane::Error on failure.
    static std::unique_ptr<Application> setup(ApplicationOptions options);

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    // Ends the automatic sync loop, closes the open tabs and tunnels (waiting at most kCloseAtExit), then
    // stops the run time (letting blocking jobs already started finish) before anything else goes.
    ~Application();

    // Runs one call through the command table. `respond` is called exactly once: before dispatch returns
    // for synchronous commands and refusals, otherwise from a run-time thread when the task ends. An
    // unknown name is refused with "Command NAME not found". The argument object is wiped when the call is
    // done with it (it may hold passwords). Terminal events come back as the command's JSON.
    void dispatch(std::string_view name, json::Value args, Responder respond);

    // dispatch for the page's bridge, which carries terminal bytes in a form of its own: terminal events come
    // back as events for the bridge to write. (Terminal input arrives as Base64 text, which the command's
    // own reader takes.) `user_activation`: whether the page had the user's activation when it called
    // (Context::user_activation).
    void dispatch_page(std::string_view name, json::Value args, bool user_activation, Responder respond);

    // dispatch, waiting for the outcome. Never from a thread of the run time.
    Outcome call(std::string_view name, json::Value args);

    // The window's focus changed: kept for the automatic sync loop; a gain runs an idle check at once, so
    // a deadline that passed in the background is enforced without waiting for the next tick.
    void window_focus_changed(bool focused);

    async::Runtime& runtime() noexcept { return *runtime_; }
    Bridge& bridge() noexcept { return *bridge_; }
    Connections& connections() noexcept { return *context_.connections; }
    Lifecycle& lifecycle() noexcept { return *context_.lifecycle; }
    AppHandle& app() noexcept { return *app_; }
    const Context& context() const noexcept { return context_; }
    const std::filesystem::path& data_directory() const noexcept { return data_directory_; }

private:
    Application() = default;
    void close_connections() noexcept;
    // The call of a row found in the table, answered through `respond` as dispatch describes.
    void run(const Command& row, json::Value args, bool user_activation, Responder respond);
    void route(std::string_view name, json::Value args, bool user_activation, Responder respond);

    static constexpr std::chrono::seconds kCloseAtExit{5};

    std::unique_ptr<async::Runtime> runtime_; // first in, last out: stopped before the rest goes
    std::shared_ptr<AppHandle> app_;
    std::filesystem::path data_directory_;
    std::optional<Bridge> bridge_;
    Context context_;
    std::unique_ptr<sync::Automatic> automatic_;
};

} // namespace tolvane::app
