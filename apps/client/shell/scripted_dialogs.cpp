/*
 * Answers file dialogs from lines read once at construction. Both the blocking and the
 * asynchronous entry take their answer through next, which logs the request and advances one
 * shared position, then hand the outcome to settle_recent by way of the main thread.
 */
#include "scripted_dialogs.hpp"

#include "dialog_places.hpp"
#include "main_thread.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

#include <fstream>

namespace tolvane::shell {

ScriptedFileDialogs::ScriptedFileDialogs(const std::filesystem::path& answers,
                                         std::optional<std::filesystem::path> log)
    : log_(std::move(log)) {
    std::ifstream in(answers);
    if (!in)
        throw Error(format("cannot read the scripted dialog answers at \"{}\"", answers.string()));
    for (std::string line; std::getline(in, line);)
        answers_.push_back(line);
}

void ScriptedFileDialogs::record(FileDialogKind kind, const FileDialogRequest& request) const {
    if (!log_)
        return;
    std::ofstream out(*log_, std::ios::app);
    out << (kind == FileDialogKind::Save ? "save" : "open") << '\t' << request.title << '\t'
        << dialog_start_folder().string() << '\t' << (request.listed_as_recent ? "recent" : "not-recent")
        << '\n';
}

std::optional<std::filesystem::path> ScriptedFileDialogs::next(FileDialogKind kind,
                                                               const FileDialogRequest& request) const {
    // Held over both the log line and the position, so the log keeps the order in which answers
    // are handed out.
    std::lock_guard lock(mutex_);
    record(kind, request);
    if (used_ >= answers_.size())
        return std::nullopt;
    // An empty line is used up as well: with the lines "/tmp/a", "" and "/tmp/b/", a third dialog
    // suggesting "x.txt" gets "/tmp/b/x.txt".
    const std::string& answer = answers_[used_++];
    if (answer.empty())
        return std::nullopt;
    if (answer.back() == '/')
        return std::filesystem::path(answer) / request.suggested_name;
    return std::filesystem::path(answer);
}

std::optional<std::filesystem::path> ScriptedFileDialogs::run(FileDialogKind kind,
                                                              const FileDialogRequest& request) const {
    auto answer = next(kind, request);
    run_on_main([request, answer] { settle_recent(request, answer); });
    return answer;
}

void ScriptedFileDialogs::show_async(FileDialogKind kind, const FileDialogRequest& request,
                                     DialogAnswer done) const {
    auto answer = next(kind, request);
    // The answer is already taken here, in call order; the task captures copies because it can
    // outlive the caller's request.
    post_to_main([done = std::move(done), request, answer] {
        settle_recent(request, answer);
        done(answer);
    });
}

} // namespace tolvane::shell
