#pragma once

#include <optional>
#include <string>
#include <string_view>

// The desktop's proxy settings, as GIO's proxy resolver answers for a URL (on a GNOME desktop the network
// proxy settings; elsewhere what GIO's resolver modules find). The only code of ours that asks GIO.
namespace tolvane::sync_client::desktop_proxy {

// The proxy for `url` in the form libcurl takes ("http://host:port", "socks5h://host:port", ...), or
// nullopt to connect directly: when the desktop says "direct://", names no proxy libcurl can use, or
// cannot answer. Blocks while the resolver works; call it on the blocking pool.
std::optional<std::string> lookup(const std::string& url);

// One of GIO's answers in libcurl's form, nullopt for "direct://" and for kinds libcurl lacks. GIO's
// SOCKS proxies get the name resolved by the proxy, as GIO's own SOCKS clients do.
std::optional<std::string> curl_form(std::string_view answer);

} // namespace tolvane::sync_client::desktop_proxy
