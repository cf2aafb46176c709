#pragma once

#include <memory>

#include "shell.hpp"

namespace tolvane::shell {

// The setup hook: builds the application's long-lived objects in their fixed order and returns the
// target that answers the page's commands. Throws tolvane::Error when setup fails.
std::unique_ptr<CommandTarget> setup_application(Shell& shell);

} // namespace tolvane::shell
