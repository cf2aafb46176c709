/*
 * Gives the async tests a way to recognise a cancelled coroutine, and a small lock user whose
 * entry in a shared vector shows when it got its turn.
 */
#pragma once

#include "tolvane/common/async/async.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string>
#include <vector>

namespace tolvane::async::test {

// True when `e` holds Asio's operation_aborted.
inline bool is_aborted(std::exception_ptr e) {
    // A null pointer skips the rethrow and other exceptions are swallowed, so both give false.
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

// Takes the lock, records `name`, releases.
inline boost::asio::awaitable<void> take_and_record(AsyncMutex& m, std::vector<std::string>& order,
                                                    std::string name) {
    // Held to the end of the coroutine, so the push happens under the lock.
    auto guard = co_await m.lock();
    order.push_back(std::move(name));
}

} // namespace tolvane::async::test
