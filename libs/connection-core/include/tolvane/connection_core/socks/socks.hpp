#pragma once

// The server side of SOCKS version 5 as a local SOCKS tunnel speaks it: no authentication, CONNECT only,
// IPv4, IPv6 and plain-ASCII host names. The negotiation itself is a byte machine without I/O; `request`
// and `reply` drive it over a TCP stream.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvane::connection_core::socks {

inline constexpr unsigned char kSucceeded = 0x00;
inline constexpr unsigned char kGeneralFailure = 0x01;
inline constexpr unsigned char kCommandNotSupported = 0x07;
inline constexpr unsigned char kAddressTypeNotSupported = 0x08;

struct Destination {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Destination&, const Destination&) = default;
};

// The final reply: the code and always the bound address 0.0.0.0 with port 0.
std::array<unsigned char, 10> reply_bytes(unsigned char code);

// One client's greeting and request. Each step wants an exact number of bytes; what it answers must be
// sent to the client before anything else happens. Once `wanted()` is 0 the negotiation has either
// failed (`failure()`) or yielded `destination()`.
class Negotiation {
public:
    std::size_t wanted() const noexcept { return wanted_; }
    // Takes exactly `wanted()` bytes; returns the bytes to send to the client (possibly none).
    std::vector<unsigned char> feed(std::span<const unsigned char> bytes);

    const char* failure() const noexcept { return failure_; }
    const std::optional<Destination>& destination() const noexcept { return destination_; }

private:
    enum class Step { greeting, methods, header, name_length, address, port, done };
    std::vector<unsigned char> fail(const char* sentence, std::optional<unsigned char> code);
    std::vector<unsigned char> on_header(std::span<const unsigned char> b);
    std::vector<unsigned char> on_address(std::span<const unsigned char> b);
    std::vector<unsigned char> on_port(std::span<const unsigned char> b);

    Step step_ = Step::greeting;
    std::size_t wanted_ = 2;
    unsigned char address_type_ = 0;
    std::string host_;
    const char* failure_ = nullptr;
    std::optional<Destination> destination_;
};

// Reads the greeting and the CONNECT request from `stream`, answering as the negotiation says, and
// yields the destination. Throws Error with the negotiation's sentence, the write error, or an
// unexpected end of the stream. Has no time bound of its own.
boost::asio::awaitable<Destination> request(boost::asio::ip::tcp::socket& stream);

// Writes the 10-byte final reply; throws the write error.
boost::asio::awaitable<void> reply(boost::asio::ip::tcp::socket& stream, unsigned char code);

} // namespace tolvane::connection_core::socks
