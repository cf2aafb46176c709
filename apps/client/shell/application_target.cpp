/*
 * Joins the application to the shell in both directions. ShellAppHandle carries the application's
 * requests to the shell: events, exit, links and file dialogs. ApplicationTarget carries the
 * page's calls to the application and turns each Outcome into the matching PageReply.
 * setup_application ties the two together by giving the handle to the application's options and
 * wrapping the finished application as a CommandTarget. The handle's methods allow for having no
 * shell: events and exit requests are dropped, the configuration falls back to the default, and
 * links and dialogs throw an Error.
 */
#include "application_target.hpp"

#include "main_thread.hpp"
#include "tolvane/app/application.hpp"
#include "tolvane/app/command_table.hpp"
#include "tolvane/app/connections/terminal.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/quit_guard.hpp"
#include "tolvane/common/error.hpp"

#include <cctype>
#include <future>
#include <string>

namespace tolvane::shell {

void ShellAppHandle::emit(std::string_view event) {
    if (shell_ != nullptr)
        shell_->emit(event);
}

void ShellAppHandle::request_exit(int status) {
    if (shell_ != nullptr)
        shell_->request_exit(status);
}

const app::GeneratedConfiguration& ShellAppHandle::configuration() const {
    return shell_ != nullptr ? shell_->configuration() : app::default_configuration();
}

void ShellAppHandle::open_url(std::string_view url) {
    if (shell_ == nullptr)
        throw Error("The link could not be opened.");
    std::optional<std::string> failure;
    // The shell opens links on the main thread. A caller already there must call directly: posting
    // and then waiting would block the thread that has to run the task.
    if (on_main_thread()) {
        failure = shell_->open_url(std::string(url));
    } else {
        std::promise<std::optional<std::string>> done;
        auto answer = done.get_future();
        // The task borrows `done` and `failure`'s source by reference, which holds because this
        // frame waits in answer.get() until the value is set. The URL is copied into the task as
        // its own string.
        post_to_main([&, target = std::string(url)] { done.set_value(shell_->open_url(target)); });
        failure = answer.get();
    }
    // A filled optional is the shell's failure sentence, passed on as the Error text; an empty one
    // means success.
    if (failure)
        throw Error(*failure);
}

namespace {

// "*.[tT][xX][tT]" for "txt": GTK matches patterns case-sensitively, extensions are meant in any case.
std::string any_case_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        // The cast to unsigned char is required, since std::tolower and std::toupper have
        // undefined behaviour for negative char values.
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Characters without case need no bracket pair, so "mp3" becomes "*.[mM][pP]3".
        if (lower == upper)
            pattern += c;
        else
            pattern += std::string{'[', lower, upper, ']'};
    }
    return pattern;
}

FileDialogRequest to_shell_request(const app::DialogRequest& request) {
    FileDialogRequest out{.title = request.title,
                          .suggested_name = request.file_name,
                          .filters = {},
                          .listed_as_recent = request.listed_as_recent};
    // Filters keep their order and names. A filter with the extensions "jpg" and "png" yields one
    // entry with two patterns.
    for (const auto& filter : request.filters) {
        std::vector<std::string> patterns;
        for (const auto& extension : filter.extensions)
            patterns.push_back(any_case_pattern(extension));
        out.filters.emplace_back(filter.name, std::move(patterns));
    }
    return out;
}

} // namespace

std::optional<std::filesystem::path> ShellAppHandle::open_file(const app::DialogRequest& request) {
    // Having no shell is reported by throwing, which keeps it distinct from an empty path returned
    // by the dialog.
    if (shell_ == nullptr)
        throw Error("The file dialog could not be shown.");
    return shell_->dialogs().run(FileDialogKind::Open, to_shell_request(request));
}

std::optional<std::filesystem::path> ShellAppHandle::save_file(const app::DialogRequest& request) {
    if (shell_ == nullptr)
        throw Error("The file dialog could not be shown.");
    return shell_->dialogs().run(FileDialogKind::Save, to_shell_request(request));
}

namespace {

// Sends one reply, in the form the outcome's kind calls for. Terminal outcomes hand over their
// events directly and so avoid a detour through JSON text.
void answer(PageReply& reply, const app::Outcome& outcome) {
    switch (outcome.kind()) {
    case app::Outcome::Kind::Json:
        reply.json_text(outcome.text());
        return;
    case app::Outcome::Kind::Bytes:
        reply.bytes(outcome.data());
        return;
    case app::Outcome::Kind::Error:
        reply.error(outcome.text());
        return;
    case app::Outcome::Kind::Terminal:
        reply.terminal_events(outcome.events().events);
        return;
    }
}

std::string terminal_page_forms() {
    // Starting from an object makes the result "{}" when no command has a terminal form. Commands
    // with other forms are left out.
    json::Value forms = json::Value::object();
    for (const auto& row : app::command_table()) {
        if (row.page_form == app::PageForm::terminal_input)
            forms[std::string(row.name)] = "terminal_input";
        else if (row.page_form == app::PageForm::terminal_output)
            forms[std::string(row.name)] = "terminal_output";
    }
    return forms.dump();
}

class ApplicationTarget final : public CommandTarget {
public:
    explicit ApplicationTarget(std::unique_ptr<app::Application> application)
        : app_(std::move(application)) {}

    // Terminal bytes cross the bridge in the page's own form: input arrives as Base64 text, read by the
    // command itself, and output is written straight from the events' bytes, never as the command's JSON of
    // byte values first.
    void dispatch(PageCall call, Reply reply) override {
        // The reply moves into the callback, which keeps it alive until the outcome arrives, even
        // if that is after dispatch has returned.
        app_->dispatch_page(call.command, std::move(call.args), call.user_activation,
                            [reply = std::move(reply)](app::Outcome outcome) { answer(*reply, outcome); });
    }

    bool recovery_pending() override { return app::commands::editor_recovery_pending(app_->bridge()); }

    void focus_changed(bool focused) override { app_->window_focus_changed(focused); }

    std::string page_forms() const override { return terminal_page_forms(); }

    void startup_status(std::function<void(std::optional<std::string>)> done) override {
        app_->dispatch("startup_status", json::Value::object(),
                       [done = std::move(done)](app::Outcome outcome) {
                           // The text is copied into a string of its own because `outcome` ends
                           // with this callback. Any other kind, errors included, reaches the
                           // caller as an empty optional.
                           done(outcome.kind() == app::Outcome::Kind::Json
                                    ? std::optional<std::string>(std::string(outcome.text()))
                                    : std::nullopt);
                       });
    }

private:
    std::unique_ptr<app::Application> app_;
};

} // namespace

std::unique_ptr<CommandTarget> setup_application(std::shared_ptr<ShellAppHandle> handle) {
    app::ApplicationOptions options;
    // The handle must be in the options before setup runs, as setup consumes them. The returned
    // target then owns the application.
    options.app = std::move(handle);
    return std::make_unique<ApplicationTarget>(app::Application::setup(std::move(options)));
}

} // namespace tolvane::shell
