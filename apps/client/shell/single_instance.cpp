#include "single_instance.hpp"

#include <cstdio>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

namespace tolvane::shell {

namespace {

// A request from a later launch: the running window comes to the front (GtkApplication has already taken
// the launch's start-up notification identifier, so the window manager lets it).
void on_activate(GApplication*, gpointer) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        if (!gtk_widget_get_visible(GTK_WIDGET(window)) ||
            gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL)
            continue;
        gtk_window_present(window);
        // Presenting a window that is already shown maps it again, which without a window manager leaves
        // it where it is in the stack.
        if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window)))
            gdk_window_raise(shown);
    }
    g_list_free(windows);
}

// The folder that holds the data folder ($XDG_DATA_HOME), which exists before the first vault does; made
// when missing, as the web view makes it for its own data moments later.
int lock_folder(const std::filesystem::path& data_directory) {
    const std::filesystem::path folder = data_directory.parent_path();
    g_mkdir_with_parents(folder.c_str(), 0700);
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// An instance that is quitting still holds the lock for a moment: a launch right after waits for it.
bool lock_soon(int fd) {
    constexpr int kTries = 30;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        g_usleep(100 * 1000);
    }
    return false;
}

} // namespace

InstanceClaim SingleInstance::claim(const std::string& identifier,
                                    const std::filesystem::path& data_directory, bool on_bus) {
    // The lock first: once it is held, a bus name held elsewhere cannot be a running instance of this
    // data folder.
    bool locked = false;
    if (data_directory.is_absolute()) {
        lock_fd_ = lock_folder(data_directory);
        locked = lock_fd_ >= 0 && flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
    }
    if (on_bus && g_application_id_is_valid(identifier.c_str())) {
        application_ = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        g_signal_connect(application_, "activate", G_CALLBACK(on_activate), nullptr);
        GError* error = nullptr;
        // Without a session bus this succeeds as an application of its own, never remote.
        if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
            g_warning("The application could not register on the session bus: %s", error->message);
            g_clear_error(&error);
        } else if (g_application_get_is_remote(G_APPLICATION(application_))) {
            if (locked) {
                // Another program (or an instance on another data folder) holds the name: this launch
                // runs without it rather than hand its window to a stranger.
                std::fprintf(stderr,
                             "Another program holds the session bus name %s; Tolvane SSH starts without it, "
                             "so a later launch cannot bring this window forward.\n",
                             identifier.c_str());
                g_clear_object(&application_);
                return InstanceClaim::First;
            }
            g_application_activate(G_APPLICATION(application_));
            if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_)))
                g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            return InstanceClaim::ShowedRunning;
        }
    }
    if (lock_fd_ >= 0 && !locked && !lock_soon(lock_fd_)) {
        close(lock_fd_);
        lock_fd_ = -1;
        return InstanceClaim::AlreadyRunning;
    }
    return InstanceClaim::First;
}

} // namespace tolvane::shell
