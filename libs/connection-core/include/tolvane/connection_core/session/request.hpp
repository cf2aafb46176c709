#pragma once

#include "tolvane/common/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tolvane::connection_core::session {

// One connection request, moved into the opening.
struct Request {
    std::string address;  // host name or address: 1 to 253 bytes, no control or white-space character
    std::string username; // 1 to 128 bytes, no control character (spaces allowed)
    std::uint16_t port = 22;
    std::uint32_t columns = 80;
    std::uint32_t rows = 24;
};

struct PasswordAuthentication {
    SecretString password;
};

struct KeyAuthentication {
    SecretString private_key; // OpenSSH private key text
    std::optional<SecretString> passphrase;
};

// The one credential an opening tries. Every text in it is wiped when released.
using Authentication = std::variant<PasswordAuthentication, KeyAuthentication>;

// Throws "Invalid SSH address", "Invalid SSH login" or "Invalid terminal size", in that order.
void check_request(const Request& request);

} // namespace tolvane::connection_core::session
