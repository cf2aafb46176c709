#pragma once

#include <boost/asio/awaitable.hpp>

namespace tolvane::connection_core::session {

// What the session's SFTP cache holds: the remote files access of the session (files/), which the session
// ends at its close without knowing more of it.
class CachedFiles {
public:
    virtual ~CachedFiles() = default;
    virtual boost::asio::awaitable<void> close() = 0;
};

} // namespace tolvane::connection_core::session
