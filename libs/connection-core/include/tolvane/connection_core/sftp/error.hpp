#pragma once

#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/sftp/wire.hpp"

#include <cstdint>
#include <exception>
#include <string>

namespace tolvane::connection_core::sftp {

// An error of the SFTP client. Its sentence is what users see unchanged: a status reply as "<code text>:
// <server message>", "I/O: <detail>", "Timeout", "Limit exceeded: <detail>", "Unexpected packet", or the
// detail of a protocol violation alone.
class ClientError : public Error {
public:
    enum class Kind {
        status,              // the server answered with a status other than the one expected
        io,                  // the channel failed or ended
        timeout,             // no reply within the reply wait
        limit,               // the client refused a packet over its size limits
        unexpected_packet,   // a reply of the wrong type
        unexpected_behaviour // the server broke the protocol
    };

    static ClientError from_status(const Status& status);
    static ClientError io(const std::string& detail) { return {Kind::io, "I/O: " + detail}; }
    static ClientError timeout() { return {Kind::timeout, "Timeout"}; }
    static ClientError limit(const std::string& detail) { return {Kind::limit, "Limit exceeded: " + detail}; }
    static ClientError unexpected_packet() { return {Kind::unexpected_packet, "Unexpected packet"}; }
    static ClientError unexpected_behaviour(const std::string& detail) {
        return {Kind::unexpected_behaviour, detail};
    }

    Kind kind() const noexcept { return kind_; }
    // The status code for Kind::status.
    std::uint32_t status_code() const noexcept { return code_; }

    // Whether the SFTP session can no longer be trusted: the channel, the reply stream or the server's
    // link is broken (status 5, 6 and 7 say so themselves). Other statuses and our own limits are not.
    bool is_transport_failure() const noexcept;

private:
    ClientError(Kind kind, std::string sentence, std::uint32_t code = 0)
        : Error(std::move(sentence))
        , kind_(kind)
        , code_(code) {}
    Kind kind_;
    std::uint32_t code_;
};

// Walks the error and the causes nested in it (std::throw_with_nested) from the outside in: true when one
// of them is a ClientError that is a transport failure.
bool holds_transport_failure(const std::exception_ptr& error) noexcept;
// The same walk: true when one of them is the client's reply wait running out.
bool holds_timeout(const std::exception_ptr& error) noexcept;

// Whether the error is the cancellation of an abandoned asynchronous operation.
bool is_cancellation(const std::exception_ptr& error) noexcept;

} // namespace tolvane::connection_core::sftp
