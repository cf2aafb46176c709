// The endpoint rules of the AI settings: which base URLs a provider may be reached at.

#include "tolvane/app/ai/settings.hpp"
#include "tolvane/common/curl_library.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>

namespace tolvane::app::ai {

namespace {

const char* const kUnsupportedProvider = "Choose a supported provider";
const char* const kTooLong = "Endpoint exceeds limit";
const char* const kInvalidUrl = "Enter a valid provider base URL";
const char* const kNotPlain = "Use a base URL without credentials, query or fragment";
const char* const kNotSecure = "Use HTTPS, or HTTP only for a loopback model server";

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl::library().url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct PartText {
    char* text = nullptr;
    ~PartText() {
        if (text != nullptr) // nothing to free, and so nothing loaded, when libcurl gave no text
            curl::library().free(text);
    }
};

// One part of the parsed URL; nullopt when the URL has none.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    PartText out;
    if (curl::library().url_get(url, which, &out.text, flags) != CURLUE_OK || out.text == nullptr)
        return std::nullopt;
    return std::string(out.text);
}

// Characters a URL may carry as typed. Anything else (spaces, controls, non-ASCII, and the characters the
// URL standard would percent-encode or reinterpret, such as "\") is refused rather than rewritten, so the
// stored URL is always exactly what was typed, normalized.
bool typed_character(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return false;
    default:
        return true;
    }
}

// The authority of the typed URL: between "://" and the first "/", "?" or "#".
std::string_view typed_authority(std::string_view text) {
    const auto start = text.find("://");
    if (start == std::string_view::npos)
        return {};
    std::string_view rest = text.substr(start + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// A host name or an address literal; percent escapes and other oddities are refused.
bool plain_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &address) == 1;
    }
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Only address literals count: a name that resolves to loopback today may resolve elsewhere tomorrow.
bool is_loopback(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        if (inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &address) != 1)
            return false;
        return IN6_IS_ADDR_LOOPBACK(&address);
    }
    in_addr address{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1)
        return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

Url parse(std::string_view text) {
    for (char c : text)
        if (!typed_character(c))
            throw Error(kInvalidUrl);
    Url url(curl::library().url());
    if (!url)
        throw Error(kInvalidUrl);
    if (curl::library().url_set(url.get(), CURLUPART_URL, std::string(text).c_str(),
                                CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw Error(kInvalidUrl);
    return url;
}

// Credentials, query, fragment, a missing host and an explicit port 0. The typed text decides about "?",
// "#" and "@", since the parser drops an empty query or fragment and an empty user name silently.
void check_plain(CURLU* url, std::string_view text) {
    if (text.find_first_of("?#") != std::string_view::npos ||
        typed_authority(text).find('@') != std::string_view::npos)
        throw Error(kNotPlain);
    if (part(url, CURLUPART_USER) || part(url, CURLUPART_PASSWORD) || part(url, CURLUPART_QUERY) ||
        part(url, CURLUPART_FRAGMENT))
        throw Error(kNotPlain);
    const auto host = part(url, CURLUPART_HOST);
    if (!host || host->empty())
        throw Error(kNotPlain);
    if (const auto port = part(url, CURLUPART_PORT); port && std::stoul(*port) == 0)
        throw Error(kNotPlain);
}

} // namespace

std::string validate_endpoint(std::string_view provider, std::string_view base_url) {
    if (std::find(kProviders.begin(), kProviders.end(), provider) == kProviders.end())
        throw Error(kUnsupportedProvider);
    if (base_url.size() > kMaxBaseUrlBytes)
        throw Error(kTooLong);
    Url url = parse(base_url);
    check_plain(url.get(), base_url);

    if (part(url.get(), CURLUPART_ZONEID))
        throw Error(kInvalidUrl);
    std::string host = text::lower_ascii(*part(url.get(), CURLUPART_HOST));
    if (!plain_host(host))
        throw Error(kInvalidUrl);
    if (host == "localhost")
        host = "127.0.0.1";
    if (curl::library().url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK)
        throw Error(kInvalidUrl);

    const std::string scheme = text::lower_ascii(part(url.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme != "https" && !(scheme == "http" && is_loopback(host)))
        throw Error(kNotSecure);

    auto serialized = part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!serialized)
        throw Error(kInvalidUrl);
    std::string normalized = std::move(*serialized);
    while (!normalized.empty() && normalized.back() == '/')
        normalized.pop_back();

    if (provider == "openai" && normalized != kOpenAiBaseUrl)
        throw Error("OpenAI uses " + std::string(kOpenAiBaseUrl));
    if (provider == "anthropic" && normalized != kAnthropicBaseUrl)
        throw Error("Anthropic uses " + std::string(kAnthropicBaseUrl));
    return normalized;
}

} // namespace tolvane::app::ai
