/*
 * Shows GTK's native open and save dialogs and turns the user's answer into an optional path.
 * make_dialog sets up the chooser for both routes: show_async connects on_response and returns at
 * once, while run either spins a nested loop on the main thread or posts show_async there and
 * blocks on a future. Both routes read the path before destroying the dialog, then let
 * settle_recent drop an unlisted choice from the recent files before the caller gets it.
 */
#include "file_dialogs.hpp"

#include "dialog_places.hpp"
#include "main_thread.hpp"

#include <future>
#include <memory>

namespace tolvane::shell {

namespace {

constexpr guint kPortalRecordSeconds = 2;

// Carries one dialog's state from show_async to on_response. The request is a copy because the
// caller's reference may be gone by the time the user answers.
struct Pending {
    GtkFileChooserNative* dialog;
    FileDialogRequest request;
    std::function<void(std::optional<std::filesystem::path>)> done;
};

std::optional<std::filesystem::path> chosen_file(GtkFileChooser* chooser, gint response) {
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A null name, when the selection has no local file name, leaves the result empty, just
        // like a cancel.
        if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    return chosen;
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    // Takes back ownership of the object show_async allocated, so it is freed on return, after
    // done has run.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::optional<std::filesystem::path> chosen = chosen_file(GTK_FILE_CHOOSER(native), response);
    gtk_native_dialog_destroy(native);
    g_object_unref(native);
    settle_recent(pending->request, chosen);
    pending->done(std::move(chosen));
}

GtkFileChooserNative* make_dialog(GtkWindow* parent, FileDialogKind kind, const FileDialogRequest& request) {
    bool save = kind == FileDialogKind::Save;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.empty() ? nullptr : request.title.c_str(), parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, dialog_start_folder().c_str());
    // GTK records the choice after the dialog answered, reading this setting then: it stays as this
    // dialog asked until the next one opens.
    record_recent_files(request.listed_as_recent);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.suggested_name.empty())
            gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    }
    for (const auto& [label, patterns] : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, label.c_str());
        for (const auto& pattern : patterns)
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
    }
    return dialog;
}

} // namespace

void settle_recent(const FileDialogRequest& request, const std::optional<std::filesystem::path>& chosen) {
    if (request.listed_as_recent || !chosen)
        return;
    forget_recent_file(*chosen);
    // The desktop portal's dialog runs in a process of its own and records the choice on its own time.
    auto* later = new std::filesystem::path(*chosen);
    // The timer outlives this call, so it gets a heap copy of the path. G_SOURCE_REMOVE makes it
    // fire once, after which GLib calls the last lambda to delete the copy.
    g_timeout_add_seconds_full(
        G_PRIORITY_LOW, kPortalRecordSeconds,
        [](gpointer file) {
            forget_recent_file(*static_cast<std::filesystem::path*>(file));
            return G_SOURCE_REMOVE;
        },
        later, [](gpointer file) { delete static_cast<std::filesystem::path*>(file); });
}

void GtkFileDialogs::show_async(FileDialogKind kind, const FileDialogRequest& request,
                                DialogAnswer done) const {
    // parent_ is dereferenced on each call, so a window created after this object is still picked
    // up; until then the dialog has no parent.
    GtkFileChooserNative* dialog = make_dialog(parent_ ? *parent_ : nullptr, kind, request);
    auto* pending = new Pending{dialog, request, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::optional<std::filesystem::path> GtkFileDialogs::run(FileDialogKind kind,
                                                         const FileDialogRequest& request) const {
    // Waiting on the future here would block the very loop that has to show the dialog, so the
    // main thread takes its own branch.
    if (on_main_thread()) {
        // A synchronous caller on the main thread: a modal run with its own nested loop.
        GtkFileChooserNative* dialog = make_dialog(parent_ ? *parent_ : nullptr, kind, request);
        gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
        std::optional<std::filesystem::path> chosen = chosen_file(GTK_FILE_CHOOSER(dialog), response);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
        g_object_unref(dialog);
        settle_recent(request, chosen);
        return chosen;
    }
    // std::function needs a copyable callable and a promise can only be moved, hence the
    // shared_ptr that both lambdas hold.
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto future = answer->get_future();
    post_to_main([this, kind, request, answer] {
        show_async(kind, request, [answer](std::optional<std::filesystem::path> chosen) {
            answer->set_value(std::move(chosen));
        });
    });
    return future.get();
}

} // namespace tolvane::shell
