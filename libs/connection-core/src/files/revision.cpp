/*
 * Computes the hash that names the state of a text file, so that a save can tell whether the file
 * is still the one that was opened. `text_revision` feeds the path, the content and the line built
 * by `revision_summary` into one digest, while `check_revision_form` looks only at the shape of a
 * revision, not at whether it matches a file.
 */
#include "revision.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"

#include <array>
#include <sodium.h>

namespace tolvane::connection_core::files {

namespace {

template <class T> void append_field(std::string& out, const std::optional<T>& value) {
    if (!out.empty())
        out += ':';
    out += value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

} // namespace

std::string revision_summary(const RevisionAttributes& a) {
    std::string out;
    append_field(out, a.size);
    append_field(out, a.uid);
    append_field(out, a.gid);
    append_field(out, a.permissions);
    append_field(out, a.modified);
    return out;
}

std::string text_revision(std::string_view path, std::string_view content, const RevisionAttributes& a) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    auto feed = [&](std::string_view bytes) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    std::array<unsigned char, 8> length{};
    // Filled from the last byte back, which gives big-endian order on any host: 258 becomes 0 0 0
    // 0 0 0 1 2. The length marks where the path ends; without it "/a" with content "bc" would
    // hash like "/ab" with content "c".
    auto n = static_cast<std::uint64_t>(path.size());
    for (int i = 7; i >= 0; --i, n >>= 8)
        length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xff);
    crypto_hash_sha256_update(&state, length.data(), length.size());
    feed(path);
    feed(content);
    feed(revision_summary(a));
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return hex::encode(digest);
}

RevisionAttributes revision_attributes(const sftp::Attributes& attrs) noexcept {
    return {attrs.size, attrs.uid, attrs.gid, attrs.permissions, attrs.mtime};
}

void check_revision_form(std::string_view revision) {
    auto hex_digit = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (revision.size() != 64)
        throw Error("Invalid file revision");
    for (char c : revision)
        if (!hex_digit(c))
            throw Error("Invalid file revision");
}

} // namespace tolvane::connection_core::files
