/*
 * Turns a request URL into a stored file and the file into a response. serve_asset splits off the
 * origin, lets resolve pick the first candidate key that decodes, chooses a content type and gives
 * HTML pages their policy. Lookups rest on the binary search in find, so the file span must be
 * sorted by path in byte order. The table holds spans over data owned elsewhere and caches
 * nothing, so a repeated request decompresses its file again. The free functions at the end
 * forward to embedded().
 */
#include "tolvane/assets/assets.hpp"

#include "tolvane/common/text.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>

namespace tolvane::assets {
namespace {

constexpr std::string_view kPage = "/index.html";

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%xx" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound keeps both digits inside the string: in "a%2" the "%" is at index 1, and 1 + 2
        // is not below 3, so it is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%2F" hi is 2 and lo is 15, giving 47, the byte of "/". Decoded output is
                // not scanned again, so "%2541" ends as "%41".
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) noexcept {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) noexcept {
    // The size test comes first because std::equal reads magic.size() bytes unchecked. The cast
    // matters where char is signed: '\xFF' would compare as -1 against 255.
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// Splits a URL into its origin ("scheme://authority") and the rest; a bare path has no origin.
std::pair<std::string_view, std::string_view> split_origin(std::string_view url) noexcept {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || url.substr(0, scheme_end).find('/') != std::string_view::npos)
        return {{}, url};
    auto path_start = url.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos)
        return {url, {}};
    return {url.substr(0, path_start), url.substr(path_start)};
}

std::string_view cut_query_and_fragment(std::string_view url) noexcept {
    return url.substr(0, url.find_first_of("?#"));
}

} // namespace

const StoredAsset* AssetTable::find(std::string_view path) const noexcept {
    // lower_bound gives the first path not less than the wanted one, so equality must still be
    // checked: "/docs" can stop at "/docs.html".
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const StoredAsset& a, std::string_view p) { return a.path < p; });
    if (it == files_.end() || it->path != path)
        return nullptr;
    return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup_asset(std::string_view path) const {
    const StoredAsset* stored = find(path);
    if (stored == nullptr)
        return std::nullopt;
    std::vector<std::uint8_t> out(stored->original_size);
    // Capacity on entry, bytes written on return. A stream longer than original_size fails in the
    // decoder; a shorter one is caught by the comparison below.
    std::size_t decoded = out.size();
    // A zero-length output buffer still needs a valid pointer for the decoder.
    std::uint8_t empty = 0;
    auto result = BrotliDecoderDecompress(stored->data.size(), stored->data.data(), &decoded,
                                          out.empty() ? &empty : out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != stored->original_size)
        return std::nullopt;
    return out;
}

std::vector<std::string> AssetTable::page_hashes(std::string_view path) const {
    std::vector<std::string> hashes(script_hashes_.begin(), script_hashes_.end());
    // The page carries no inline script, so its own entry adds nothing.
    (void)path;
    return hashes;
}

std::string production_policy() {
    // connect-src stays without a plain-HTTP origin: commands travel over the web view's message channel,
    // so a loopback HTTP source would only widen what injected content could reach.
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
           "connect-src ipc:";
}

std::string AssetTable::page_policy(std::string_view path) const {
    std::string script_src = "script-src 'self'";
    for (const auto& hash : page_hashes(path)) {
        script_src += ' ';
        script_src += hash;
    }
    std::string policy = production_policy();
    constexpr std::string_view kPlain = "script-src 'self'";
    // The search text must occur word for word in production_policy(): otherwise find gives npos
    // and replace throws. With no hashes the text is replaced by itself.
    policy.replace(policy.find(kPlain), kPlain.size(), script_src);
    return policy;
}

std::optional<Resolved> AssetTable::resolve(std::string_view url) const {
    // The query is cut first so that a "://" inside it is not taken for an origin. Cutting also
    // precedes decoding, so an encoded "%3F" stays part of the name.
    std::string_view rest = split_origin(cut_query_and_fragment(url)).second;
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    std::string path = text::lossy_utf8(percent_decode(rest), text::Replacement::each_byte);
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";
    const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html",
                                                   "/" + path + "/index.html", std::string(kPage)};
    for (const auto& key : candidates) {
        // A stream that does not decode counts as a miss and the next candidate is tried, down to
        // the page itself.
        if (auto bytes = lookup_asset(key))
            return Resolved{key, std::move(*bytes)};
    }
    return std::nullopt;
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes) {
    if (ends_with(key, ".svg"))
        return "image/svg+xml";
    // Leading bytes win over the extension: a ".js" file that starts with "GIF8" is sent as
    // image/gif.
    if (starts_with(bytes, "wOF2"))
        return "font/woff2";
    if (starts_with(bytes, "wOFF"))
        return "font/woff";
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (starts_with(bytes, "\xFF\xD8\xFF"))
        return "image/jpeg";
    if (starts_with(bytes, "GIF8"))
        return "image/gif";
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kByExtension = {{
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".html", "text/html"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
    }};
    for (const auto& [extension, type] : kByExtension)
        if (ends_with(key, extension))
            return std::string(type);
    return "application/octet-stream";
}

Response AssetTable::serve_asset(std::string_view url) const {
    Response response;
    // Set before resolving, so the 404 answer carries the origin too.
    response.allow_origin = std::string(split_origin(cut_query_and_fragment(url)).first);
    auto resolved = resolve(url);
    if (!resolved) {
        constexpr std::string_view kMissing = "The interface of this build is missing.\n";
        response.status = 404;
        response.content_type = "text/plain";
        response.body.assign(kMissing.begin(), kMissing.end());
        return response;
    }
    response.key = std::move(resolved->key);
    response.content_type = content_type_for(response.key, resolved->bytes);
    if (ends_with(response.key, ".html")) {
        // Repairing the text can lengthen the page: a stray 0xFF byte becomes the three bytes EF
        // BF BD. Other files skip this step because it would damage binary data.
        std::string page = text::lossy_utf8(
            std::string_view(reinterpret_cast<const char*>(resolved->bytes.data()), resolved->bytes.size()),
            text::Replacement::each_byte);
        response.body.assign(page.begin(), page.end());
        response.content_security_policy = page_policy(response.key);
    } else {
        response.body = std::move(resolved->bytes);
    }
    return response;
}

std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view path) {
    return embedded().lookup_asset(path);
}

std::vector<std::string> page_hashes(std::string_view path) {
    return embedded().page_hashes(path);
}

Response serve_asset(std::string_view url) {
    return embedded().serve_asset(url);
}

} // namespace tolvane::assets
