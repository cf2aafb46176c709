#pragma once

#include <filesystem>
#include <gtk/gtk.h>
#include <string>

// One running application per user and data folder, as desktop applications are launched: a second launch
// shows the running window and ends. The application identifier is registered on the session bus
// (GtkApplication), which carries the request to the running instance; a lock on the data folder tells,
// with or without a bus, that one runs. A name held while the lock is free belongs to another program (or
// an instance on another data folder): the launch says so and runs without the name.
namespace tolvane::shell {

enum class InstanceClaim {
    First,          // no other instance: this one runs
    ShowedRunning,  // another one runs and was asked to show its window: end with status 0
    AlreadyRunning, // another one runs and could not be reached (no session bus): end
};

class SingleInstance {
public:
    SingleInstance() = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // `data_directory` is the vault's folder (which may not exist yet); `on_bus` false leaves the session
    // bus out (a test build under WebDriver, which owns its instance), the lock still holds.
    InstanceClaim claim(const std::string& identifier, const std::filesystem::path& data_directory,
                        bool on_bus);

private:
    GtkApplication* application_ = nullptr; // registered for the process's lifetime
    int lock_fd_ = -1;                      // held for the process's lifetime
};

} // namespace tolvane::shell
