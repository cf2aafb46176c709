/*
 * Builds text by recursion over the arguments: a step writes the pattern up to its next
 * placeholder, then one argument, into a stream shared by all steps.
 */
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace tolvane {

namespace detail {
// With no arguments left, remaining placeholders stay as text: format("{}-{}", 7) gives "7-{}".
inline void format_into(std::ostringstream& out, std::string_view pattern) {
    out << pattern;
}

template <class First, class... Rest>
void format_into(std::ostringstream& out, std::string_view pattern, const First& first, const Rest&... rest) {
    auto at = pattern.find("{}");
    // Arguments beyond the last placeholder are dropped without an error.
    if (at == std::string_view::npos) {
        out << pattern;
        return;
    }
    out << pattern.substr(0, at);
    // By default a stream prints bool as 1 or 0 and these byte types as characters.
    if constexpr (std::is_same_v<First, bool>)
        out << (first ? "true" : "false");
    else if constexpr (std::is_same_v<First, unsigned char> || std::is_same_v<First, signed char>)
        out << static_cast<int>(first);
    else
        out << first;
    format_into(out, pattern.substr(at + 2), rest...);
}
} // namespace detail

// Replaces each "{}" in `pattern` by the next argument, in order (libstdc++ 12 has no <format>).
template <class... Args> std::string format(std::string_view pattern, const Args&... args) {
    std::ostringstream out;
    detail::format_into(out, pattern, args...);
    return out.str();
}

} // namespace tolvane
