#include "main_thread.hpp"

#include <glib.h>
#include <thread>

namespace tolvane::shell {

namespace {

std::thread::id main_thread_id;

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void mark_main_thread() {
    main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
    return std::this_thread::get_id() == main_thread_id;
}

void post_to_main(std::function<void()> task) {
    // g_idle_add_full is safe from any thread and always runs on the thread of the default main loop.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
}

void run_on_main(std::function<void()> task) {
    if (on_main_thread())
        task();
    else
        post_to_main(std::move(task));
}

} // namespace tolvane::shell
