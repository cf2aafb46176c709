#pragma once

#include <filesystem>

// Where the native file dialogs start, and keeping a chosen file out of the desktop's recently used files.
namespace tolvane::shell {

// The user's Documents folder when it exists, else the home folder: never the process's working directory
// (started from a checkout, that would put a recovery key one `git add` from a commit).
std::filesystem::path dialog_start_folder();

// Removes `file` from the recently used files (recently-used.xbel in the user's data folder) where a file
// dialog, ours or the desktop portal's, put it. Nothing happens when it is not listed.
void forget_recent_file(const std::filesystem::path& file);

// Whether GTK's own dialogs record the files chosen in them as recently used (a process-wide setting, which
// GTK reads when it records a choice, after the dialog has answered).
void record_recent_files(bool record);

} // namespace tolvane::shell
