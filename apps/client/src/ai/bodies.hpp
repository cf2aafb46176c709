#pragma once

// The command bodies of the AI assistant area that the table wires up; each returns its reply or throws
// tolvane::Error.

#include "tolvane/app/ai/ai.hpp"
#include "tolvane/app/core/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::app::bodies {

// AI assistant (ai_commands.cpp)
Awaitable<ai::Settings> ai_settings(const Context& context);
Awaitable<ai::Settings> ai_configure(const Context& context, ai::ConfigInput config);
Awaitable<void> ai_clear(const Context& context);
Awaitable<SecretString> ai_ask(const Context& context, ai::Ask input);
Awaitable<void> ai_cancel(const Context& context);

} // namespace tolvane::app::bodies
