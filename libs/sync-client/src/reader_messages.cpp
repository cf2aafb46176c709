#include "reader_messages.hpp"

namespace tolvane::sync_client {

std::string without_quoted_input(std::string_view message) {
    // The readers describe a string value as `string "..."` with the value escaped as JSON.
    static constexpr std::string_view kMarker = "string \"";
    std::string out;
    out.reserve(message.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = message.find(kMarker, pos);
        if (at == std::string_view::npos) {
            out.append(message.substr(pos));
            return out;
        }
        out.append(message.substr(pos, at - pos));
        out.append("string");
        std::size_t i = at + kMarker.size();
        while (i < message.size() && message[i] != '"')
            i += message[i] == '\\' ? 2 : 1;
        pos = i + 1 < message.size() ? i + 1 : message.size();
    }
}

} // namespace tolvane::sync_client
