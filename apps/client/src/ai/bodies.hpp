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
Awaitable<Outcome> ai_settings(const Context& context);
Awaitable<Outcome> ai_configure(const Context& context, ai::ConfigInput config);
Awaitable<Outcome> ai_clear(const Context& context);
Awaitable<Outcome> ai_ask(const Context& context, ai::Ask input);
Awaitable<Outcome> ai_cancel(const Context& context);

} // namespace tolvane::app::bodies
