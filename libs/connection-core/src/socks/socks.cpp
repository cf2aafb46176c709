/*
 * Handles the server side of a SOCKS5 handshake without authentication, up to the destination the
 * client asks for. Negotiation is a state machine that does no I/O: it says how many bytes it
 * wants, takes exactly that many through feed(), and returns the bytes to send back. request()
 * runs it over a socket and throws if it ends in failure. On success no final answer has been sent
 * yet; that is left to the caller, through reply().
 */
#include "tolvane/connection_core/socks/socks.hpp"

#include "tolvane/common/error.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tolvane::connection_core::socks {

namespace asio = boost::asio;

namespace {

constexpr unsigned char kVersion = 0x05;
constexpr unsigned char kNoAuthentication = 0x00;
constexpr unsigned char kNoAcceptableMethod = 0xFF;
constexpr unsigned char kConnect = 0x01;
constexpr unsigned char kIPv4 = 0x01;
constexpr unsigned char kDomainName = 0x03;
constexpr unsigned char kIPv6 = 0x04;

// Host names reach the server's resolver; anything beyond this set has no place in one.
bool host_name_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

std::vector<unsigned char> reply_vector(unsigned char code) {
    auto r = reply_bytes(code);
    return {r.begin(), r.end()};
}

} // namespace

std::array<unsigned char, 10> reply_bytes(unsigned char code) {
    return {kVersion, code, 0x00, kIPv4, 0, 0, 0, 0, 0, 0};
}

// Ends the negotiation: wanting zero bytes is what stops the loop in request(). Without a code
// nothing is sent to the client. The sentence is kept as a pointer, so pass a literal.
std::vector<unsigned char> Negotiation::fail(const char* sentence, std::optional<unsigned char> code) {
    failure_ = sentence;
    step_ = Step::done;
    wanted_ = 0;
    return code ? reply_vector(*code) : std::vector<unsigned char>{};
}

std::vector<unsigned char> Negotiation::feed(std::span<const unsigned char> b) {
    // The exact size check is what keeps the fixed indexes in the steps below within bounds.
    if (b.size() != wanted_ || step_ == Step::done)
        throw Error("SOCKS negotiation fed out of step");
    switch (step_) {
    case Step::greeting:
        // A method count of zero has to fail here: as the next wanted size it would stop request()
        // with neither a failure nor a destination.
        if (b[0] != kVersion || b[1] == 0)
            return fail("Invalid SOCKS greeting", std::nullopt);
        step_ = Step::methods;
        wanted_ = b[1];
        return {};
    case Step::methods:
        // The client may list its methods in any order; one match is enough.
        for (auto m : b) {
            if (m == kNoAuthentication) {
                step_ = Step::header;
                wanted_ = 4;
                return {kVersion, kNoAuthentication};
            }
        }
        // Does not use fail(), which would send a ten-byte request reply where the client expects
        // a two-byte method choice.
        failure_ = "SOCKS authentication method unsupported";
        step_ = Step::done;
        wanted_ = 0;
        return {kVersion, kNoAcceptableMethod};
    case Step::header:
        return on_header(b);
    case Step::name_length:
        // Refused for the same reason as an empty method list: zero wanted bytes would look like
        // the end.
        if (b[0] == 0)
            return fail("Invalid SOCKS hostname length", kAddressTypeNotSupported);
        step_ = Step::address;
        wanted_ = b[0];
        return {};
    case Step::address:
        return on_address(b);
    case Step::port:
        return on_port(b);
    case Step::done:
        break;
    }
    return {};
}

std::vector<unsigned char> Negotiation::on_header(std::span<const unsigned char> b) {
    // The four bytes are version, command, a reserved zero and address type.
    if (b[0] != kVersion || b[2] != 0x00)
        return fail("Invalid SOCKS request header", kGeneralFailure);
    if (b[1] != kConnect)
        return fail("Only SOCKS CONNECT is supported", kCommandNotSupported);
    address_type_ = b[3];
    // Holds for the two IP types, whose size is fixed; a domain name first needs its length byte,
    // and an unknown type is moved to done by fail().
    step_ = Step::address;
    switch (address_type_) {
    case kIPv4:
        wanted_ = 4;
        break;
    case kDomainName:
        step_ = Step::name_length;
        wanted_ = 1;
        break;
    case kIPv6:
        wanted_ = 16;
        break;
    default:
        return fail("SOCKS address type unsupported", kAddressTypeNotSupported);
    }
    return {};
}

std::vector<unsigned char> Negotiation::on_address(std::span<const unsigned char> b) {
    if (address_type_ == kIPv4) {
        asio::ip::address_v4::bytes_type v4;
        // The copy fits because on_header() asked for 4 bytes for IPv4, and for 16 in the IPv6
        // branch.
        std::copy(b.begin(), b.end(), v4.begin());
        host_ = asio::ip::address_v4(v4).to_string();
    } else if (address_type_ == kIPv6) {
        asio::ip::address_v6::bytes_type v6;
        std::copy(b.begin(), b.end(), v6.begin());
        host_ = asio::ip::address_v6(v6).to_string();
    } else {
        // Checked in full before host_ is set, so a refused name is not stored.
        for (auto c : b)
            if (!host_name_byte(c))
                return fail("Invalid SOCKS hostname", kAddressTypeNotSupported);
        host_.assign(b.begin(), b.end());
    }
    step_ = Step::port;
    wanted_ = 2;
    return {};
}

std::vector<unsigned char> Negotiation::on_port(std::span<const unsigned char> b) {
    // High byte first: 0x01 0xBB gives 256 + 187 = 443.
    auto port = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    if (port == 0)
        return fail("Invalid SOCKS destination port", kAddressTypeNotSupported);
    destination_ = Destination{std::move(host_), port};
    step_ = Step::done;
    wanted_ = 0;
    return {};
}

namespace {

asio::awaitable<void> write_all(asio::ip::tcp::socket& stream, const unsigned char* data, std::size_t n) {
    boost::system::error_code ec;
    auto written = co_await asio::async_write(stream, asio::buffer(data, n),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        throw Error(ec.message());
    if (written != n)
        throw Error("SOCKS client stopped accepting data");
}

} // namespace

asio::awaitable<Destination> request(asio::ip::tcp::socket& stream) {
    Negotiation negotiation;
    std::vector<unsigned char> buffer;
    while (negotiation.wanted() > 0) {
        // Reads no more than the current step needs, so whatever the client sends after the
        // handshake stays in the socket for the next reader.
        buffer.resize(negotiation.wanted());
        boost::system::error_code ec;
        co_await asio::async_read(stream, asio::buffer(buffer),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof)
            throw Error("Unexpected end of SOCKS stream");
        if (ec)
            throw Error(ec.message());
        auto answer = negotiation.feed(buffer);
        // Sent before the loop condition is tested again, so a refused client gets its answer
        // before the exception below is thrown.
        if (!answer.empty())
            co_await write_all(stream, answer.data(), answer.size());
    }
    if (negotiation.failure())
        throw Error(negotiation.failure());
    // Set by on_port(), the one step that ends the negotiation without a failure.
    co_return *negotiation.destination();
}

asio::awaitable<void> reply(asio::ip::tcp::socket& stream, unsigned char code) {
    auto bytes = reply_bytes(code);
    co_await write_all(stream, bytes.data(), bytes.size());
}

} // namespace tolvane::connection_core::socks
