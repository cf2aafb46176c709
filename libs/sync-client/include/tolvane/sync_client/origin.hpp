#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The sync service's origin and the size limits of the sync configuration, as the user types them and as
// the saved sync state holds them. Everything here is checked before a connection is ever made.
namespace tolvane::sync_client::transport {

inline constexpr std::size_t kMaxServerBytes = 2048;
inline constexpr std::size_t kMaxCaPemBytes = 65536;

// "Sync configuration too large" when either text is over its limit; nothing else is looked at.
void check_configuration_size(std::string_view server, std::string_view ca_pem);

// Parses `server` as an absolute URL and returns its origin: "https://host" or "https://host:port", the
// scheme and host in lower case and a default port dropped. Anything but a bare https origin (a path,
// query, fragment, user name or password, another scheme) fails with "Use an HTTPS service origin without
// a path or credentials"; text that is no URL at all fails with the URL parser's own message, which never
// repeats the input.
std::string normalize_origin(std::string_view server);

} // namespace tolvane::sync_client::transport
