#pragma once

// Process start-up: from the entry point to the running event loop, in the application's fixed order.
namespace tolvane::shell {

// Never returns: the process ends with the loop's exit status, or with 101 when start-up fails.
[[noreturn]] void run(int argc, char** argv);

} // namespace tolvane::shell
