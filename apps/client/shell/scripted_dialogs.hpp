#pragma once

#include "file_dialogs.hpp"

#include <filesystem>
#include <mutex>
#include <vector>

// Test builds only: dialog answers read from a file instead of asking a person. Each line is one answer in
// order; an empty line is a cancelled dialog; a line ending in "/" is that folder with the name the save
// dialog suggested; when the lines run out every dialog is cancelled.
namespace tolvane::shell {

class ScriptedFileDialogs : public FileDialogs {
public:
    explicit ScriptedFileDialogs(const std::filesystem::path& answers);

    std::optional<std::filesystem::path> run(FileDialogKind kind,
                                             const FileDialogRequest& request) const override;
    void show_async(FileDialogKind kind, const FileDialogRequest& request, DialogAnswer done) const override;

private:
    std::optional<std::filesystem::path> next(const FileDialogRequest& request) const;

    mutable std::mutex mutex_;
    std::vector<std::string> answers_;
    mutable std::size_t used_ = 0;
};

} // namespace tolvane::shell
