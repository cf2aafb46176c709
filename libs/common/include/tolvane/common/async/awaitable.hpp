#pragma once

#include <boost/asio/awaitable.hpp>

namespace tolvane {

// The coroutine type of every asynchronous call in the code base.
template <class T> using Awaitable = boost::asio::awaitable<T>;

} // namespace tolvane
