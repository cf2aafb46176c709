#include "tolvane/sync_client/desktop_proxy.hpp"

#include <array>
#include <gio/gio.h>
#include <memory>
#include <utility>

namespace tolvane::sync_client::desktop_proxy {

namespace {

// GIO's scheme and the one libcurl knows it by. "socks" is GIO's SOCKS of any version; 5 is tried first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSchemes = {{
    {"http://", "http://"},
    {"https://", "https://"},
    {"socks://", "socks5h://"},
    {"socks5://", "socks5h://"},
    {"socks4a://", "socks4a://"},
    {"socks4://", "socks4://"},
    {"socks5h://", "socks5h://"},
}};

struct StrvDeleter {
    void operator()(gchar** list) const noexcept { g_strfreev(list); }
};

} // namespace

std::optional<std::string> curl_form(std::string_view answer) {
    for (const auto& [gio, curl] : kSchemes) {
        if (answer.size() > gio.size() && answer.substr(0, gio.size()) == gio) {
            std::string out(curl);
            out.append(answer.substr(gio.size()));
            return out;
        }
    }
    return std::nullopt;
}

// The resolver lists proxies in the order to try them; the first that libcurl can use is taken, and a
// "direct://" before it means no proxy.
std::optional<std::string> lookup(const std::string& url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver)
        return std::nullopt;
    GError* error = nullptr;
    std::unique_ptr<gchar*, StrvDeleter> proxies(
        g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error));
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    for (gchar** proxy = proxies.get(); proxy && *proxy; ++proxy) {
        std::string_view answer(*proxy);
        if (answer == "direct://")
            return std::nullopt;
        if (auto usable = curl_form(answer))
            return usable;
    }
    return std::nullopt;
}

} // namespace tolvane::sync_client::desktop_proxy
