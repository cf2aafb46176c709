#include "text_rules.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

namespace tolvane::connection_core::files {

void validate_text(std::string_view text) {
    if (text.size() > kMaxText)
        throw Error("Text editor limit is 1 MiB");
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = text::next_scalar(text, pos);
        if (!c)
            throw Error("File is not valid UTF-8 text");
        bool allowed = *c == '\t' || *c == '\n' || *c == '\r' || (*c >= 0x20 && !(*c >= 0x7F && *c <= 0x9F));
        if (!allowed)
            throw Error("Binary files cannot be opened in the text editor");
    }
}

std::string decode_text(std::string_view bytes) {
    if (!text::is_valid_utf8(bytes))
        throw Error("File is not valid UTF-8 text");
    validate_text(bytes);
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
