#pragma once

#include <functional>

// GTK and JavaScriptCore objects are touched only on the main thread; work from other threads is posted
// to the main loop.
namespace tolvane::shell {

// Records the calling thread as the main thread; called once, first thing in run().
void mark_main_thread();
bool on_main_thread();

// Runs `task` at once on the main thread, or posts it to the main loop from any other thread.
void run_on_main(std::function<void()> task);
// Always posts, also from the main thread (for work that must not run inside the caller).
void post_to_main(std::function<void()> task);

} // namespace tolvane::shell
