#pragma once

#include "file_dialogs.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

// Test builds only: dialog answers read from a file instead of asking a person. Each line is one answer in
// order; an empty line is a cancelled dialog; a line ending in "/" is that folder with the name the save
// dialog suggested; when the lines run out every dialog is cancelled. With a log file, each dialog asked for
// adds a line to it: "save" or "open", the title, the folder the dialog would start in, and "recent" or
// "not-recent" (whether the chosen file may be listed among the recently used files).
namespace tolvane::shell {

class ScriptedFileDialogs : public FileDialogs {
public:
    ScriptedFileDialogs(const std::filesystem::path& answers, std::optional<std::filesystem::path> log);

    std::optional<std::filesystem::path> run(FileDialogKind kind,
                                             const FileDialogRequest& request) const override;
    void show_async(FileDialogKind kind, const FileDialogRequest& request, DialogAnswer done) const override;

private:
    std::optional<std::filesystem::path> next(FileDialogKind kind, const FileDialogRequest& request) const;
    void record(FileDialogKind kind, const FileDialogRequest& request) const;

    mutable std::mutex mutex_;
    std::vector<std::string> answers_;
    std::optional<std::filesystem::path> log_;
    mutable std::size_t used_ = 0;
};

} // namespace tolvane::shell
