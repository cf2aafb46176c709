// One forwarded connection of a local tunnel: its destination (fixed, or the SOCKS5 request and reply),
// its channel, then the pump.
#include "forward.hpp"

#include "flows.hpp"
#include "pump.hpp"
#include "session/access.hpp"
#include "session/awaiting.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/socks/socks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::connection_core::tunnels::detail {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using session::Channel;
using session::Client;
using session::SessionAccess;

namespace {

using ChannelHandle = std::shared_ptr<Channel>;

// The channel is only ever touched on its client's strand, its destruction included.
asio::awaitable<ChannelHandle> open_on_strand(std::shared_ptr<Client> client, std::string host,
                                              std::uint16_t port, std::string originator,
                                              std::uint16_t originator_port) {
    auto channel =
        co_await client->open_direct_tcpip(host, port, originator, originator_port, kForwardWindow);
    co_return ChannelHandle(channel.release(), [strand = client->strand()](Channel* c) {
        asio::post(strand, [c] { delete c; });
    });
}

// The handle is held only to learn the current connection: opens of several forwarded connections are
// outstanding at once, each waiting for its own reply, as the connection's global requests take turns
// inside the client.
asio::awaitable<ChannelHandle> open_channel(std::shared_ptr<Session> session, std::string host,
                                            std::uint16_t port, asio::ip::tcp::endpoint peer) {
    std::shared_ptr<Client> client;
    {
        auto handle = co_await SessionAccess(*session).client_handle().lock();
        client = *handle;
    }
    if (!client)
        throw Error(kSessionClosed);
    co_return co_await client->run(
        open_on_strand(client, std::move(host), port, peer.address().to_string(), peer.port()));
}

struct Destination {
    std::string host;
    std::uint16_t port = 0;
};

// The SOCKS request, or nullopt once the connection is to end (cancelled, or refused and recorded).
asio::awaitable<std::optional<Destination>> negotiate(asio::ip::tcp::socket& stream,
                                                      const async::CancellationToken& token, Status& status) {
    auto request =
        session::detail::bounded(socks::request(stream), kSocksNegotiationBound, "SOCKS request timed out");
    auto result = co_await (token.cancelled() || session::detail::capture(std::move(request)));
    if (result.index() == 0)
        co_return std::nullopt;
    try {
        auto d = std::get<1>(result).get();
        co_return Destination{std::move(d.host), d.port};
    } catch (...) {
        status.error("SOCKS request rejected or timed out");
        co_return std::nullopt;
    }
}

asio::awaitable<bool> send_reply(asio::ip::tcp::socket& stream, unsigned char code) {
    try {
        co_return co_await session::detail::within(socks::reply(stream, code), kSocksReplyBound);
    } catch (...) {
        co_return false;
    }
}

} // namespace

asio::awaitable<void> forward(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer,
                              ForwardTarget target, std::shared_ptr<Session> session,
                              async::CancellationToken token, std::shared_ptr<Status> status, Active active) {
    bool socks = std::holds_alternative<SocksTarget>(target);
    Destination destination;
    if (socks) {
        auto requested = co_await negotiate(stream, token, *status);
        if (!requested) {
            // A refusal was answered on the stream; that answer must reach the client, so no reset.
            close_local(stream, !token.is_cancelled());
            co_return;
        }
        destination = std::move(*requested);
    } else {
        auto& fixed = std::get<FixedTarget>(target);
        destination = {fixed.host, fixed.port};
    }

    asio::steady_timer bound(co_await asio::this_coro::executor, kChannelOpenBound);
    auto opened =
        co_await (session::detail::capture(open_channel(session, destination.host, destination.port, peer)) ||
                  bound.async_wait(asio::use_awaitable));
    if (opened.index() == 1) {
        status->error("Forwarding open timed out; parent connection closed");
        close_local(stream, false);
        co_await session->close();
        co_return;
    }
    ChannelHandle channel;
    try {
        channel = std::get<0>(opened).get();
    } catch (...) {
    }
    if (!channel) {
        status->error("Server refused or could not open the forwarding channel");
        if (socks)
            co_await send_reply(stream, socks::kGeneralFailure);
        close_local(stream, true);
        co_return;
    }

    auto pump_token = token.child();
    if (socks && !token.is_cancelled() && !co_await send_reply(stream, socks::kSucceeded)) {
        status->error("SOCKS client did not accept the connection reply");
        pump_token.cancel();
    } else {
        active.carried();
    }
    if (socks && token.is_cancelled())
        pump_token.cancel();
    co_await pump(session, stream, pump_token, status, std::move(channel));
    // `active` ends with this task: the connection counts until its socket is closed.
    (void)active;
}

} // namespace tolvane::connection_core::tunnels::detail
