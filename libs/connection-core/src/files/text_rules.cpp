#include "text_rules.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

namespace tolvane::connection_core::files {

namespace {

bool allowed(char32_t c) noexcept {
    return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
}

// The code points of `text` in order, each given to `take`, or nullopt at the first ill-formed sequence.
// A byte below 0x80 is its own code point and is taken as it stands: texts are mostly ASCII, and a call
// per byte would cost more than the rest of an open.
template <class Take> bool each_scalar(std::string_view text, Take take) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            ++pos;
            if (!take(char32_t(byte)))
                return true;
            continue;
        }
        auto c = text::next_scalar(text, pos);
        if (!c)
            return false;
        if (!take(*c))
            return true;
    }
    return true;
}

} // namespace

void validate_text(std::string_view text) {
    if (text.size() > kMaxText)
        throw Error("Text editor limit is 1 MiB");
    bool binary = false;
    // The first code point that fails decides.
    if (!each_scalar(text, [&](char32_t c) {
            binary = !allowed(c);
            return !binary;
        }))
        throw Error("File is not valid UTF-8 text");
    if (binary)
        throw Error("Binary files cannot be opened in the text editor");
}

// Valid UTF-8 throughout comes first, then the text's own rules, as `validate_text` gives them.
std::string decode_text(std::string_view bytes) {
    bool binary = false;
    if (!each_scalar(bytes, [&](char32_t c) {
            binary = binary || !allowed(c);
            return true;
        }))
        throw Error("File is not valid UTF-8 text");
    if (bytes.size() > kMaxText)
        throw Error("Text editor limit is 1 MiB");
    if (binary)
        throw Error("Binary files cannot be opened in the text editor");
    return std::string(bytes);
}

void regular_text_attrs(const sftp::Attributes& attrs) {
    if (!attrs.is_regular() || attrs.is_symlink())
        throw Error("Text editing requires a regular file; symlinks are not supported");
    if (!attrs.size || *attrs.size > kMaxText)
        throw Error("Text editor limit is 1 MiB");
}

bool same_text_attrs(const sftp::Attributes& a, const sftp::Attributes& b) noexcept {
    return a.size == b.size && a.uid == b.uid && a.gid == b.gid && a.permissions == b.permissions &&
           a.mtime == b.mtime;
}

} // namespace tolvane::connection_core::files
