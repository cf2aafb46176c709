/*
 * Picks a start folder for file dialogs and controls what reaches the recently used files, either
 * by switching GTK's recording or by editing the list on disk.
 */
#include "dialog_places.hpp"

#include <gtk/gtk.h>
#include <system_error>

namespace tolvane::shell {

std::filesystem::path dialog_start_folder() {
    std::error_code error;
    // The error_code overload makes a folder that cannot be examined count as absent instead of
    // throwing.
    if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        documents != nullptr && std::filesystem::is_directory(documents, error))
        return documents;
    return g_get_home_dir();
}

void forget_recent_file(const std::filesystem::path& file) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    // A relative path has no file URI, so it ends here with the list untouched.
    if (uri == nullptr)
        return;
    gchar* list = g_build_filename(g_get_user_data_dir(), "recently-used.xbel", nullptr);
    GBookmarkFile* bookmarks = g_bookmark_file_new();
    // The list is written back only after an entry was really removed; a missing or unreadable
    // list fails at the load and is left alone.
    if (g_bookmark_file_load_from_file(bookmarks, list, nullptr) &&
        g_bookmark_file_has_item(bookmarks, uri) && g_bookmark_file_remove_item(bookmarks, uri, nullptr)) {
        GError* error = nullptr;
        if (!g_bookmark_file_to_file(bookmarks, list, &error)) {
            g_warning("The recently used files could not be updated: %s", error->message);
            g_clear_error(&error);
        }
    }
    g_bookmark_file_free(bookmarks);
    g_free(list);
    g_free(uri);
}

void record_recent_files(bool record) {
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-recent-files-enabled", record ? TRUE : FALSE, nullptr);
}

} // namespace tolvane::shell
