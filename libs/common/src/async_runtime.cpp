/*
 * Runs an I/O context on a fixed set of threads, beside a separate pool for blocking work, until
 * stop() ends both. Each side gets at least one thread, even when zero is asked for.
 */
#include "tolvane/common/async/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace tolvane::async {

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1)))
    , pool_(std::max<std::size_t>(blocking_threads, 1))
    , work_(std::in_place, io_.get_executor()) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { run_thread(); });
}

// A task that lets an exception escape (a detached co_spawn) must not take the whole run time down with it.
void Runtime::run_thread() {
    // An exception leaves run() without stopping the context, so the thread enters it again; a
    // normal return means it was stopped.
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tolvane: asynchronous task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "tolvane: asynchronous task failed\n");
        }
    }
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    std::call_once(stopped_, [this] {
        work_.reset();
        // Handlers still queued are not run. Calling this from one of the threads joined below
        // would make that thread join itself.
        io_.stop();
        for (auto& t : threads_)
            t.join();
        pool_.join();
    });
}

} // namespace tolvane::async
