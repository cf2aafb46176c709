#pragma once

// The frame every file operation shares: the gate, one Operation, and the record of how it ended.
#include "tolvane/connection_core/files/remote_files.hpp"

#include <optional>

namespace tolvane::connection_core::files {

// `body` is an awaitable-returning callable taking the Operation; it lives in this frame until awaited.
template <class T, class Body> boost::asio::awaitable<T> RemoteFiles::guarded(Body body) {
    auto self = shared_from_this();
    auto gate = co_await gate_.lock();
    refuse_if_unanswered();
    Operation operation(self);
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        result.emplace(co_await body(operation));
    } catch (...) {
        failure = std::current_exception();
    }
    operation.complete_result(failure);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

// Closes `handle` after `inner` ran, whatever it did: its error wins over the close's.
template <class T, class Inner>
boost::asio::awaitable<T> with_handle(RemoteFiles& files, std::string handle, Inner inner) {
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        result.emplace(co_await inner(handle));
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await files.close_handle(std::move(handle));
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

// The same for an `inner` that may close the handle itself: it takes the handle and a flag it sets once
// its CLOSE is sent, and the handle is closed here only when it did not get that far.
template <class T, class Inner>
boost::asio::awaitable<T> with_handle_closed_inside(RemoteFiles& files, std::string handle, Inner inner) {
    bool closed = false;
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        result.emplace(co_await inner(handle, closed));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!closed) {
        try {
            co_await files.close_handle(std::move(handle));
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

// What a void operation hands back through `guarded`.
struct Done {};

} // namespace tolvane::connection_core::files
