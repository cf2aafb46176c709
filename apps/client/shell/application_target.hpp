#pragma once

#include "shell.hpp"
#include "tolvane/app/core/app_handle.hpp"

#include <memory>
#include <string>

namespace tolvane::shell {

// The running application as command bodies see it ("app"): events, dialogs, the URL opener and exit
// requests go to the shell; the exit approval lives here from the very start of the process.
class ShellAppHandle final : public app::AppHandle, public app::Dialogs {
public:
    void attach(Shell* shell) { shell_ = shell; }

    void emit(std::string_view event) override;
    app::Dialogs& dialogs() override { return *this; }
    void open_url(std::string_view url) override;
    void request_exit(int status) override;
    const app::GeneratedConfiguration& configuration() const override;

    std::optional<std::filesystem::path> open_file(const app::DialogRequest& request) override;
    std::optional<std::filesystem::path> save_file(const app::DialogRequest& request) override;

private:
    Shell* shell_ = nullptr;
};

// The setup hook: builds the application's long-lived objects in their fixed order and returns the
// target that answers the page's commands. Throws tolvane::Error when setup fails.
std::unique_ptr<CommandTarget> setup_application(std::shared_ptr<ShellAppHandle> handle);

} // namespace tolvane::shell
