#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolvane::async {

// The process's asynchronous run time: one io_context run by a few threads for the asynchronous tasks,
// and a separate thread pool for work that blocks (file I/O, key derivation, HTTP), so blocking never
// stalls a task.
class Runtime {
public:
    using executor_type = boost::asio::io_context::executor_type;
    using blocking_executor_type = boost::asio::thread_pool::executor_type;

    explicit Runtime(std::size_t threads = 2, std::size_t blocking_threads = 4);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime(); // stop()

    executor_type executor() noexcept { return io_.get_executor(); }
    blocking_executor_type blocking_executor() noexcept { return pool_.get_executor(); }
    boost::asio::io_context& io_context() noexcept { return io_; }
    boost::asio::thread_pool& blocking_pool() noexcept { return pool_; }

    // Stops the tasks (handlers not yet run are dropped when the Runtime is destroyed), then lets the
    // blocking jobs already submitted run to their end and joins every thread. Idempotent. Must not be
    // called from one of the Runtime's own threads.
    void stop();

private:
    void run_thread();

    boost::asio::io_context io_;
    boost::asio::thread_pool pool_;
    std::optional<boost::asio::executor_work_guard<executor_type>> work_;
    std::vector<std::thread> threads_;
    std::once_flag stopped_;
};

} // namespace tolvane::async
