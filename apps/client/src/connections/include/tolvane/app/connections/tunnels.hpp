#pragma once

// The tunnels of one tab: what the connection manager keeps of each forward it opened on a slot's session,
// what it is asked to open, and the row the interface lists.

#include "tolvane/common/json.hpp"
#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tolvane::app {

namespace tunnels = connection_core::tunnels;

// A tab holds at most this many tunnels; stopped ones count until they are closed.
inline constexpr std::size_t kMaxTunnelsPerSlot = 4;

inline constexpr std::string_view kTunnelLocal = "local";
inline constexpr std::string_view kTunnelSocks = "socks5";
inline constexpr std::string_view kTunnelRemote = "remote";

// One tunnel of a slot.
struct NativeTunnel {
    // "local": the destination; "remote": the device destination; "socks5": empty and 0.
    std::string remote_address;
    std::uint16_t remote_port = 0;
    std::string kind;
    // Shared with a teardown or a close in progress; the listener stops on the first cancellation.
    std::shared_ptr<tunnels::LocalTunnel> tunnel;
};

// What Connections::open_forward opens, together with one port: the local listening port for the two
// local kinds, the bind port on the server (0: the server chooses) for a server listener.
struct ForwardRequest {
    struct Local {
        std::string host;
        std::uint16_t port = 0;
    };
    struct Socks {};
    struct Remote {
        std::string device_host;
        std::uint16_t device_port = 0;
        boost::asio::ip::address bind_address;
        bool allow_exposure = false;
    };
    std::variant<Local, Socks, Remote> what;
};

// The interface's row of one tunnel: where it listens, where it leads, and its live status.
struct TunnelView {
    std::string id;
    std::uint16_t local_port = 0;
    std::string local_address;
    std::string remote_address;
    std::uint16_t remote_port = 0;
    std::string kind;
    bool listening = false;
    unsigned active_connections = 0;
    std::optional<std::string> last_error;
};

// Never fails: the listener's address and live status as they are now.
TunnelView tunnel_view(const std::string& id, const NativeTunnel& tunnel);

std::string to_json(const TunnelView& view);
std::string to_json(const std::vector<TunnelView>& views);
json::PageRecord page_record(std::type_identity<TunnelView>);

} // namespace tolvane::app
