#pragma once

// The web interface compiled into the program: a read-only table of Brotli-compressed files keyed by URL
// path, the script hashes for the content security policy, and the rules by which the shell serves them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::assets {

// One stored file: its URL path ("/index.html", "/assets/...") and its raw Brotli stream.
struct StoredAsset {
    std::string_view path;
    std::span<const std::uint8_t> data;
    std::size_t original_size;
};

// What the shell sends for one request of the web view to its own scheme.
struct Response {
    int status = 200;
    std::string key;          // the table key served
    std::string content_type; // "text/html", "text/javascript", "image/svg+xml", ...
    std::optional<std::string> content_security_policy; // only for HTML pages
    std::string allow_origin; // the request's own origin ("scheme://host"), empty for a bare path
    std::vector<std::uint8_t> body;
};

// The key a request resolved to and the file's decompressed bytes.
struct Resolved {
    std::string key;
    std::vector<std::uint8_t> bytes;
};

// A table of stored files (sorted by path, byte order) and the script hashes (sorted ascending). The
// program's own table is `embedded()`; tests build their own.
class AssetTable {
public:
    AssetTable(std::span<const StoredAsset> files, std::span<const std::string_view> script_hashes) noexcept
        : files_(files)
        , script_hashes_(script_hashes) {}

    std::span<const StoredAsset> files() const noexcept { return files_; }

    // One "'sha256-<base64>'" source per script file, sorted ascending.
    std::span<const std::string_view> script_hashes() const noexcept { return script_hashes_; }

    // The decompressed bytes of the file at exactly `path`; none when the path is not in the table or its
    // stream does not decode. Decompresses on every call.
    std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view path) const;

    // The script hashes followed by the inline-script hashes of the page at `path` (it has none).
    std::vector<std::string> page_hashes(std::string_view path) const;

    // The policy sent with the HTML page at `path`: the production policy with `page_hashes(path)`
    // appended to script-src after 'self'.
    std::string page_policy(std::string_view path) const;

    // The key a request URL resolves to: cut at the first "?" or "#", scheme and authority removed, one
    // trailing "/" removed, percent-decoded (invalid UTF-8 replaced by U+FFFD), one leading "/" removed,
    // empty meaning "index.html"; then the first of "/p", "/p.html", "/p/index.html" and "/index.html"
    // that is in the table and decodes. None only when not even the page is there.
    std::optional<Resolved> resolve(std::string_view url) const;

    // Serves `url` (the full URL of the request, or a bare path). Without a built interface the response
    // is a 404 plain-text page saying so.
    Response serve_asset(std::string_view url) const;

private:
    const StoredAsset* find(std::string_view path) const noexcept;

    std::span<const StoredAsset> files_;
    std::span<const std::string_view> script_hashes_;
};

// The interface compiled into this program (empty when it was not built).
const AssetTable& embedded() noexcept;

// The policy without script hashes, as the generated configuration carries it.
std::string production_policy();

// Shorthands on `embedded()`.
std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view path);
std::vector<std::string> page_hashes(std::string_view path);
Response serve_asset(std::string_view url);

// The content type of a served file: ".svg" by name, then recognised from the content (fonts, images),
// then by extension.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

} // namespace tolvane::assets
