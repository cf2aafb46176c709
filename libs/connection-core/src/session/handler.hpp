#pragma once

#include "client.hpp"
#include "forwarded.hpp"
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

struct ssh_key_struct;
struct ssh_message_struct;

namespace tolvane::connection_core::session {

inline constexpr std::size_t kForwardingPermits = 16;
inline constexpr std::size_t kListenerPermits = 4;

// The callbacks a connection needs from the session: the host-key judgement and what becomes of the
// channels the server opens. Only "forwarded-tcpip" channels are taken, for the remote forwards the
// session asked for (`forwarded`); every other kind is refused at once.
class Handler : public ServerChannelSink {
public:
    Handler(std::shared_ptr<TrustProvider> trust, async::CancellationToken token,
            std::shared_ptr<ForwardedChannelSlot> forwarded,
            std::shared_ptr<async::Semaphore> forwarding_permits, std::chrono::milliseconds bound)
        : trust_(std::move(trust))
        , token_(std::move(token))
        , forwarded_(std::move(forwarded))
        , forwarding_permits_(std::move(forwarding_permits))
        , bound_(bound) {}

    // Certificates are refused outright; plain keys go to the trust provider, bounded and cancellable.
    boost::asio::awaitable<bool> check_server_key(ssh_key_struct* key);

    bool server_channel_open(Client& client, ssh_message_struct* message) override;

    // Each answers whether the channel was taken (false refuses it at once).
    bool server_channel_open_forwarded_tcpip(Client& client, ssh_message_struct* message);
    bool server_channel_open_session(ssh_message_struct* message);
    bool server_channel_open_direct_tcpip(ssh_message_struct* message);
    bool server_channel_open_x11(ssh_message_struct* message);
    bool server_channel_open_agent_forward(ssh_message_struct* message);

private:
    std::shared_ptr<TrustProvider> trust_;
    async::CancellationToken token_;
    std::shared_ptr<ForwardedChannelSlot> forwarded_;
    std::shared_ptr<async::Semaphore> forwarding_permits_;
    std::chrono::milliseconds bound_;
};

// Builds the ServerKey of a plain public key; nullopt for a certificate.
std::optional<ServerKey> describe_server_key(ssh_key_struct* key);

} // namespace tolvane::connection_core::session
