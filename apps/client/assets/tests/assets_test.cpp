/*
 * Checks URL resolution, decompression, content types and the policy against a small table built
 * in memory, then checks the table compiled into the program. The fixture compresses its own files
 * with Brotli, sorts their names and hands out an AssetTable that views the fixture's members, so
 * a table must not outlive its test. The expected bytes come from the uncompressed originals kept
 * beside the streams. The last tests need no fixture: they cover an empty table, the bare policy
 * and embedded(), which may be empty.
 */
#include "tolvane/assets/assets.hpp"

#include <algorithm>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using tolvane::assets::AssetTable;
using tolvane::assets::StoredAsset;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

std::vector<std::uint8_t> brotli(std::string_view s) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
    // The encoder reads this as the buffer's capacity and overwrites it with the compressed
    // length, to which the vector is then cut.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const std::uint8_t*>(s.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Incompressible bytes that start like a WOFF2 font: stored larger than they are.
std::string font_bytes() {
    std::string font = "wOF2";
    std::uint32_t x = 12345;
    for (int i = 0; i < 4000; ++i) {
        // The unsigned 32-bit product wraps modulo 2^32, which is well defined, so each run yields
        // the same 4004 bytes: the four of the signature and 4000 generated ones. The top byte is
        // taken because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        font.push_back(static_cast<char>(x >> 24));
    }
    return font;
}

// A small interface: the page (with one byte that is not UTF-8), scripts, an icon, a font, pages reached
// by the ".html" and "/index.html" fallbacks, names that only percent-decoding reaches, and a file whose
// stream is corrupt.
class AssetTableTest : public ::testing::Test {
protected:
    AssetTableTest() {
        // The names are not added in byte order: the one starting with 0xEF comes before the one
        // starting with 0xE2. The sort below is therefore needed for the table's binary search.
        add("/assets/%zz.js", "percent-literal");
        add("/assets/a b.js", "blank");
        // The empty content records an original size of 0, so looking this file up also takes the
        // decoder's path for a zero-length output buffer.
        add("/assets/broken.js", "");
        add("/assets/font-AbCd_123.woff2", font_bytes());
        add("/assets/index-AbCd1234.js", "export const main = 1;\n");
        add("/assets/\xEF\xBF\xBD.js", "replacement");
        add("/assets/\xE2\x9C\x93.js", "check");
        add("/docs.html", "<p>docs</p>");
        add("/favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
        add("/guide/index.html", "<p>guide</p>");
        add("/index.html", "<!doctype html><title>T\xFF</title>");
        // Sorting must be finished before the loop, because the entries built there view the
        // strings in `names`; moving those strings later would leave the views pointing at the
        // wrong text. Strings compare by unsigned byte, the same order that find uses.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            auto& stream = streams[name];
            // The stream is replaced before the entry is made, so the span covers the corrupt
            // bytes and not the valid empty stream that add() stored.
            if (name == "/assets/broken.js")
                stream = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
            files.push_back({name, stream, originals[name].size()});
        }
    }

    void add(std::string name, std::string content) {
        names.push_back(name);
        // Compression reads `content` before the next line moves it away, so these two lines
        // cannot be swapped.
        streams[name] = brotli(content);
        originals[name] = std::move(content);
    }

    AssetTable table() const { return AssetTable(files, hashes); }

    std::vector<std::string> names;
    std::map<std::string, std::vector<std::uint8_t>> streams;
    std::map<std::string, std::string> originals;
    std::vector<StoredAsset> files;
    std::vector<std::string_view> hashes = {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='",
                                            "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"};
};

TEST_F(AssetTableTest, UrlTableResolvesToTheRightKey) {
    struct Case {
        std::string url;
        std::string key;
    };
    // Several rows depend on the order of the steps. "a%3F.js?x" is cut at the real "?" first,
    // then decodes to "a?.js", which is not stored, so the page answers. "index-AbCd1234.js//"
    // loses one slash and still ends in another, so it misses too. "%FF" decodes to an invalid
    // byte, which becomes U+FFFD and so matches the file with that name.
    const std::vector<Case> cases = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"tolvane://app", "/index.html"},
        {"tolvane://app/", "/index.html"},
        {"tolvane://app/index.html", "/index.html"},
        {"tolvane://app/index", "/index.html"},
        {"tolvane://app/nope", "/index.html"},
        {"tolvane://app/ASSETS/index-AbCd1234.js", "/index.html"},
        {"tolvane://app/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js"},
        {"tolvane://app/assets/index-AbCd1234.js?v=1#top", "/assets/index-AbCd1234.js"},
        {"tolvane://app/assets/index-AbCd1234.js#frag?x=1", "/assets/index-AbCd1234.js"},
        {"tolvane://app/assets/index-AbCd1234.js?", "/assets/index-AbCd1234.js"},
        {"tolvane://app/assets/index-AbCd1234.js/", "/assets/index-AbCd1234.js"},
        {"tolvane://app/assets/index-AbCd1234.js//", "/index.html"},
        {"tolvane://app/assets/index-AbCd1234.js/?q", "/assets/index-AbCd1234.js"},
        {"tolvane://app/%61ssets/index-AbCd1234.js", "/assets/index-AbCd1234.js"},
        {"tolvane://app/assets/a%20b.js", "/assets/a b.js"},
        {"tolvane://app/assets/%E2%9C%93.js", "/assets/\xE2\x9C\x93.js"},
        {"tolvane://app/assets/%e2%9c%93.js", "/assets/\xE2\x9C\x93.js"},
        {"tolvane://app/assets/%FF.js", "/assets/\xEF\xBF\xBD.js"},
        {"tolvane://app/assets/%zz.js", "/assets/%zz.js"},
        {"tolvane://app/assets/a%2", "/index.html"},
        {"tolvane://app/assets/a%3F.js?x", "/index.html"},
        {"tolvane://app/docs", "/docs.html"},
        {"tolvane://app/docs/", "/docs.html"},
        {"tolvane://app/guide", "/guide/index.html"},
        {"tolvane://app/guide/", "/guide/index.html"},
        {"tolvane://app/favicon.svg", "/favicon.svg"},
        {"tolvane://app/assets/broken.js", "/index.html"},
        {"/assets/index-AbCd1234.js?x", "/assets/index-AbCd1234.js"},
    };
    auto t = table();
    for (const auto& c : cases) {
        auto resolved = t.resolve(c.url);
        // ASSERT leaves the test here on failure, so the dereferences below do not touch an empty
        // optional.
        ASSERT_TRUE(resolved) << c.url;
        EXPECT_EQ(resolved->key, c.key) << c.url;
        auto expected = c.key == "/index.html" ? originals["/index.html"] : originals[c.key];
        // resolve returns the page with its stray 0xFF byte intact; the conversion to UTF-8 text
        // happens later, in serve_asset.
        EXPECT_EQ(resolved->bytes, bytes_of(expected)) << c.url;
    }
}

TEST_F(AssetTableTest, ExactLookupDecompressesAndMissesCleanly) {
    auto t = table();
    EXPECT_EQ(t.lookup_asset("/docs.html"), bytes_of("<p>docs</p>"));
    // The ".html" fallback belongs to resolve, so an exact lookup of "/docs" fails although
    // "/docs.html" is stored. "/zzz" sorts behind all the names and covers the search that runs
    // off the end.
    EXPECT_FALSE(t.lookup_asset("/docs"));
    EXPECT_FALSE(t.lookup_asset("docs.html"));
    EXPECT_FALSE(t.lookup_asset("/assets/broken.js"));
    EXPECT_FALSE(t.lookup_asset("/zzz"));
}

TEST_F(AssetTableTest, PageCarriesThePolicyWithEveryScriptHash) {
    // An unknown path gets the page with status 200, not a 404, and the query does not reach the
    // origin.
    auto response = table().serve_asset("tolvane://app/nope?x=1");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.key, "/index.html");
    EXPECT_EQ(response.content_type, "text/html");
    EXPECT_EQ(response.allow_origin, "tolvane://app");
    ASSERT_TRUE(response.content_security_policy);
    EXPECT_EQ(*response.content_security_policy,
              "default-src 'self'; script-src 'self' 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' "
              "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='; style-src 'self' 'unsafe-inline'; "
              "font-src 'self'; connect-src ipc:");
    // The page is sent as UTF-8 text: the stray byte becomes U+FFFD.
    EXPECT_EQ(response.body, bytes_of("<!doctype html><title>T\xEF\xBF\xBD</title>"));
}

TEST_F(AssetTableTest, OtherFilesAreSentAsTheyDecompressWithoutPolicy) {
    auto t = table();
    auto script = t.serve_asset("tolvane://app/assets/index-AbCd1234.js?v=2");
    EXPECT_EQ(script.content_type, "text/javascript");
    EXPECT_FALSE(script.content_security_policy);
    EXPECT_EQ(script.allow_origin, "tolvane://app");
    EXPECT_EQ(script.body, bytes_of("export const main = 1;\n"));

    auto icon = t.serve_asset("tolvane://app/favicon.svg");
    EXPECT_EQ(icon.content_type, "image/svg+xml");

    auto font = t.serve_asset("tolvane://app/assets/font-AbCd_123.woff2");
    EXPECT_EQ(font.content_type, "font/woff2");
    // Proves that the fixture really has a stream longer than its file, so a lookup that sized its
    // output from the stream length would be noticed.
    EXPECT_GT(streams["/assets/font-AbCd_123.woff2"].size(), originals["/assets/font-AbCd_123.woff2"].size());
    EXPECT_EQ(font.body, bytes_of(originals["/assets/font-AbCd_123.woff2"]));

    // A bare path has no origin to allow. "/guide/" becomes "guide", misses "/guide" and
    // "/guide.html" and is found as "/guide/index.html", which gets a policy like the main page.
    auto subpage = t.serve_asset("/guide/");
    EXPECT_EQ(subpage.key, "/guide/index.html");
    EXPECT_TRUE(subpage.content_security_policy);
    EXPECT_EQ(subpage.allow_origin, "");
}

TEST(EmbeddedAssets, EmptyTableServesAPlainErrorPage) {
    AssetTable empty({}, {});
    EXPECT_FALSE(empty.resolve("tolvane://app/"));
    auto response = empty.serve_asset("tolvane://app/");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_FALSE(response.content_security_policy);
    // Without hashes, page_policy replaces the script-src text with an equal one, so both policies
    // must match exactly.
    EXPECT_EQ(empty.page_policy("/index.html"), tolvane::assets::production_policy());
}

TEST(EmbeddedAssets, ProductionPolicyHasNoPlainHttpSource) {
    auto policy = tolvane::assets::production_policy();
    EXPECT_EQ(policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
              "connect-src ipc:");
    EXPECT_EQ(policy.find("http"), std::string::npos);
}

TEST(EmbeddedAssets, EmbeddedTableIsSortedAndEveryFileDecodes) {
    const auto& table = tolvane::assets::embedded();
    auto files = table.files();
    // The binary search in lookups depends on this order; an entry out of place could be stored
    // and still not be found.
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                               [](const StoredAsset& a, const StoredAsset& b) { return a.path < b.path; }));
    for (const auto& file : files) {
        auto bytes = table.lookup_asset(file.path);
        ASSERT_TRUE(bytes) << file.path;
        EXPECT_EQ(bytes->size(), file.original_size) << file.path;
    }
    auto hashes = table.script_hashes();
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
    for (auto hash : hashes)
        EXPECT_EQ(hash.size(), 53u) << hash;
    // A program built without the interface has an empty table. The loops above then pass with
    // nothing to check, and the page cannot be asked for.
    if (!files.empty()) {
        EXPECT_TRUE(table.lookup_asset("/index.html"));
        auto page = tolvane::assets::serve_asset("tolvane://app/");
        EXPECT_EQ(page.key, "/index.html");
    }
}

} // namespace
