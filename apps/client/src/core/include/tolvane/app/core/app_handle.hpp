#pragma once

#include "tolvane/app/core/generated_configuration.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::app {
class UpdaterFacility;
}

namespace tolvane::app {

// One file-type filter of a native file dialog: a label and the extensions it admits (without dots).
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// What a native open or save dialog shows.
struct DialogRequest {
    std::string title;
    std::string file_name; // proposed name of a save dialog; empty for open dialogs
    std::vector<DialogFilter> filters;
    // Whether the chosen file may appear in the desktop's recently used files; files that hold a key to the
    // vault (the recovery key) stay out of that list.
    bool listed_as_recent = true;
};

// Native file dialogs. Calls block until the user answers, so command bodies make them from the blocking
// pool, never from a task of the run time. A dialog that cannot be shown throws tolvane::Error; a cancelled
// one returns nullopt.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual std::optional<std::filesystem::path> open_file(const DialogRequest& request) = 0;
    virtual std::optional<std::filesystem::path> save_file(const DialogRequest& request) = 0;
};

// The running application as a command body sees it ("app"). The GTK shell and the headless command
// runner each provide one. Every member may be called from any thread.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends a payload-free event to every page: "vault-locked", "app-close-requested",
    // "editor-recovery-needed", "sync-updated". A failure to deliver is ignored.
    virtual void emit(std::string_view event) = 0;

    virtual Dialogs& dialogs() = 0;

    // Opens a URL with the system's default handler; throws tolvane::Error when that fails.
    virtual void open_url(std::string_view url) = 0;

    // Asks the event loop to end the process with `status` once the exit is let through.
    virtual void request_exit(int status) = 0;

    // The compiled-in configuration (version, optional sections); the shell hands over the one it built
    // at start-up, other handles use the process-wide default.
    virtual const GeneratedConfiguration& configuration() const { return default_configuration(); }

    // The platform's updater; none in a build without an update channel.
    virtual UpdaterFacility* updater() { return nullptr; }

    // Set by app_exit (and an update install) when the user approved the next exit request; consumed by
    // the shell's exit handling.
    std::atomic<bool>& editor_exit_approval() noexcept { return editor_exit_approval_; }

private:
    std::atomic<bool> editor_exit_approval_{false};
};

} // namespace tolvane::app
