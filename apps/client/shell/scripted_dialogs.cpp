#include "scripted_dialogs.hpp"

#include "main_thread.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

#include <fstream>

namespace tolvane::shell {

ScriptedFileDialogs::ScriptedFileDialogs(const std::filesystem::path& answers) {
    std::ifstream in(answers);
    if (!in)
        throw Error(format("cannot read the scripted dialog answers at \"{}\"", answers.string()));
    for (std::string line; std::getline(in, line);)
        answers_.push_back(line);
}

std::optional<std::filesystem::path> ScriptedFileDialogs::next(const FileDialogRequest& request) const {
    std::lock_guard lock(mutex_);
    if (used_ >= answers_.size())
        return std::nullopt;
    const std::string& answer = answers_[used_++];
    if (answer.empty())
        return std::nullopt;
    if (answer.back() == '/')
        return std::filesystem::path(answer) / request.suggested_name;
    return std::filesystem::path(answer);
}

std::optional<std::filesystem::path> ScriptedFileDialogs::run(FileDialogKind,
                                                              const FileDialogRequest& request) const {
    return next(request);
}

void ScriptedFileDialogs::show_async(FileDialogKind, const FileDialogRequest& request,
                                     DialogAnswer done) const {
    auto answer = next(request);
    post_to_main([done = std::move(done), answer] { done(answer); });
}

} // namespace tolvane::shell
