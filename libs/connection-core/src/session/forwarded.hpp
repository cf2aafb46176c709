#pragma once

#include "client.hpp"
#include "tolvane/common/async/semaphore.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tolvane::connection_core::session {

// Takes the channels the server opens for the remote forwards the session asked for ("forwarded-tcpip").
// The tunnels module implements it; the session holds it without knowing what it is.
class ForwardedChannels {
public:
    virtual ~ForwardedChannels() = default;
    // Takes the channel or refuses it (by destroying `pending`). Called on the connection's strand; never
    // waits.
    virtual void receive(PendingOpen pending, const std::string& connected_address,
                         std::uint32_t connected_port, async::Semaphore& forwarding_permits) = 0;
};

// Where the session's forwarded channels go: empty (every such channel refused) until the first remote
// forward installs its module's routes, which then stay for the session's life.
class ForwardedChannelSlot {
public:
    // The installed routes, or the ones `make` returns when none are yet.
    template <class Make> std::shared_ptr<ForwardedChannels> installed_or(Make make) {
        std::lock_guard lock(mutex_);
        if (!channels_)
            channels_ = make();
        return channels_;
    }

    void receive(PendingOpen pending, const std::string& connected_address, std::uint32_t connected_port,
                 async::Semaphore& forwarding_permits) {
        std::shared_ptr<ForwardedChannels> channels;
        {
            std::lock_guard lock(mutex_);
            channels = channels_;
        }
        if (channels)
            channels->receive(std::move(pending), connected_address, connected_port, forwarding_permits);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<ForwardedChannels> channels_;
};

} // namespace tolvane::connection_core::session
