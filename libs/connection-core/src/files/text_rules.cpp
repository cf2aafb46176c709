#include "tolvane/connection_core/files/text_rules.hpp"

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

} // namespace tolvane::connection_core::files
