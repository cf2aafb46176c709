#pragma once

#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Native open and save dialogs (GtkFileChooserNative, which goes through the desktop portal where one
// runs). Callable from any thread: off the main thread the caller waits for the user's answer while the
// dialog runs on the main loop.
namespace tolvane::shell {

struct FileDialogRequest {
    std::string title;
    std::string suggested_name;                                            // save dialogs
    std::vector<std::pair<std::string, std::vector<std::string>>> filters; // label, glob patterns
    bool listed_as_recent = true; // false: kept out of the desktop's recently used files
};

enum class FileDialogKind { Open, Save };

// After a dialog answered: a file chosen in a dialog whose request keeps it out of the recently used files
// is removed from them (now, and once more when a desktop portal may have recorded it later). Main thread.
void settle_recent(const FileDialogRequest& request, const std::optional<std::filesystem::path>& chosen);

using DialogAnswer = std::function<void(std::optional<std::filesystem::path>)>;

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The chosen path, or none when the user cancelled. Any thread.
    virtual std::optional<std::filesystem::path> run(FileDialogKind kind,
                                                     const FileDialogRequest& request) const = 0;
    // Shows the dialog and calls `done` on the main thread with the answer (main thread only).
    virtual void show_async(FileDialogKind kind, const FileDialogRequest& request,
                            DialogAnswer done) const = 0;
};

class GtkFileDialogs : public FileDialogs {
public:
    explicit GtkFileDialogs(GtkWindow* const* parent)
        : parent_(parent) {}

    std::optional<std::filesystem::path> run(FileDialogKind kind,
                                             const FileDialogRequest& request) const override;
    void show_async(FileDialogKind kind, const FileDialogRequest& request, DialogAnswer done) const override;

private:
    GtkWindow* const* parent_; // the main window, once it exists
};

} // namespace tolvane::shell
