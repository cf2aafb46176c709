#include "tolvane/sync_client/origin.hpp"

#include "tolvane/common/curl_library.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

#include <memory>

namespace tolvane::sync_client::transport {
namespace {

const char* const kNotAnOrigin = "Use an HTTPS service origin without a path or credentials";

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl::library().url_cleanup(url); }
};
struct PartDeleter {
    void operator()(char* part) const noexcept { curl::library().free(part); }
};
using Part = std::unique_ptr<char, PartDeleter>;

// One component of the parsed URL; absent when the URL has none.
Part part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl::library().url_get(url, which, &out, flags) != CURLUE_OK)
        return nullptr;
    return Part(out);
}

// The URL standard drops leading and trailing C0 controls and spaces and removes tabs and newlines
// anywhere before parsing; do the same so that a pasted origin reads as the user sees it.
std::string strip_like_url_parsers(std::string_view text) {
    auto is_c0_or_space = [](char c) {
        return static_cast<unsigned char>(c) <= 0x20;
    };
    while (!text.empty() && is_c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back()))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    return out;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

void check_configuration_size(std::string_view server, std::string_view ca_pem) {
    if (server.size() > kMaxServerBytes || ca_pem.size() > kMaxCaPemBytes)
        throw Error("Sync configuration too large");
}

std::string normalize_origin(std::string_view server) {
    const std::string text = strip_like_url_parsers(server);
    std::unique_ptr<CURLU, UrlDeleter> url(curl::library().url());
    if (!url)
        throw Error("Out of memory");
    // Any scheme parses here, so that "http://..." is refused as "not https" rather than as no URL.
    if (CURLUcode rc =
            curl::library().url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME))
        throw Error(curl::library().url_strerror(rc));

    // The parser forgets an empty query or fragment ("https://host/?"), which is still one.
    if (text.find_first_of("?#") != std::string::npos)
        throw Error(kNotAnOrigin);
    Part scheme = part(url.get(), CURLUPART_SCHEME);
    Part host = part(url.get(), CURLUPART_HOST);
    Part path = part(url.get(), CURLUPART_PATH);
    if (!scheme || text::lower_ascii(scheme.get()) != "https" || !host || !*host.get())
        throw Error(kNotAnOrigin);
    // Even an empty user name ("https://@host/") is refused: the origin carries no credentials at all.
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
        part(url.get(), CURLUPART_OPTIONS))
        throw Error(kNotAnOrigin);
    if (!path || std::string_view(path.get()) != "/")
        throw Error(kNotAnOrigin);
    // Host names are compared and connected to in their ASCII form; an international name must be given
    // in its punycode form ("xn--...").
    if (!is_ascii(host.get()))
        throw Error("Bad hostname");

    std::string origin = "https://" + text::lower_ascii(host.get());
    if (Part port = part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))
        origin += ":" + std::string(port.get());
    return origin;
}

} // namespace tolvane::sync_client::transport
