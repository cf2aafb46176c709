#pragma once

#include "tolvane/common/error.hpp"
#include "tolvane/common/secret.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Small helpers the client's flows share.
namespace tolvane::sync_client::flow {

// Whole seconds since the Unix epoch; a clock before 1970 is refused rather than wrapped.
inline std::int64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    if (seconds < 0)
        throw Error("System clock is before 1970");
    return seconds;
}

// The route of a vault resource: "/v1/vaults/{vault}/{rest}".
inline std::string vault_route(std::string_view vault_id, std::string_view rest) {
    std::string route = "/v1/vaults/";
    route.append(vault_id).append("/").append(rest);
    return route;
}

// Lowercase hex of secret bytes, written straight into a wiping buffer.
inline SecretString secret_hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    SecretString out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

} // namespace tolvane::sync_client::flow
