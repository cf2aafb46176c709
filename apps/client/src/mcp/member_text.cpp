/*
 * Cuts the raw text of one member out of a JSON object without building a value tree of it.
 * `member_text` steps from member to member at the top level, passing positions in the same text
 * between `skip_space`, `string_end` and `value_end`, and `without_space` copies the value it
 * settled on. The scanners do not check the grammar, so they rely on a text that a parser has
 * already accepted.
 */
#include "member_text.hpp"

#include "tolvane/common/json.hpp"

#include <cstddef>

namespace tolvane::app::mcp {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at;
}

// `at` is on the opening quote; returns the place after the closing one.
std::size_t string_end(std::string_view text, std::size_t at) {
    // A backslash also skips the character behind it, so an escaped quote does not end the string:
    // for `"a\"b"` with `at` 0 the result is 6.
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at + 1;
    }
    // A backslash at the very end moves `at` past the size, so the size is returned instead.
    return text.size();
}

// `at` is on the first character of a value; returns the place after its last one. Iterative, so the
// nesting the parser allowed costs no stack here.
std::size_t value_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            at = string_end(text, at);
        } else if (c == '{' || c == '[') {
            ++depth;
            ++at;
        } else if (c == '}' || c == ']') {
            // At depth 0 this bracket closes the enclosing object: in `{"id":7}` the value starts
            // at 6 and ends at 7, before the brace.
            if (depth == 0)
                return at;
            --depth;
            ++at;
        } else if (depth == 0 && (c == ',' || is_space(c))) {
            return at;
        } else {
            ++at;
        }
        // `c` is still the character read at the top of the round, so this ends a whole string or
        // the outermost bracket; a string inside an array leaves `depth` at 1 and the scan goes
        // on.
        if (depth == 0 && (c == '"' || c == '}' || c == ']'))
            return at;
    }
    return at;
}

// A key token (quotes included) names `key`; escapes are decoded only where there are any.
bool key_is(std::string_view token, std::string_view key) {
    const std::string_view inner = token.substr(1, token.size() - 2);
    if (inner.find('\\') == std::string_view::npos)
        return inner == key;
    const json::Value decoded = json::parse(token);
    return decoded.get_ref<const std::string&>() == key;
}

std::string without_space(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t at = 0; at < value.size();) {
        if (value[at] == '"') {
            const std::size_t end = string_end(value, at);
            out.append(value.substr(at, end - at));
            at = end;
        } else {
            if (!is_space(value[at]))
                out.push_back(value[at]);
            ++at;
        }
    }
    return out;
}

} // namespace

std::optional<std::string> member_text(std::string_view object_text, std::string_view key) {
    std::optional<std::string_view> found;
    std::size_t at = skip_space(object_text, 0);
    if (at >= object_text.size() || object_text[at] != '{')
        return std::nullopt;
    at = skip_space(object_text, at + 1);
    while (at < object_text.size() && object_text[at] == '"') {
        const std::size_t key_end = string_end(object_text, at);
        const std::string_view token = object_text.substr(at, key_end - at);
        // The inner skip stops on the colon, the 1 steps over it, and the outer skip reaches the
        // value.
        const std::size_t value_start = skip_space(object_text, skip_space(object_text, key_end) + 1);
        const std::size_t end = value_end(object_text, value_start);
        // No early exit on a match: `{"id":1,"id":2}` gives 2.
        if (key_is(token, key))
            found = object_text.substr(value_start, end - value_start);
        at = skip_space(object_text, end);
        if (at < object_text.size() && object_text[at] == ',')
            at = skip_space(object_text, at + 1);
    }
    if (!found)
        return std::nullopt;
    return without_space(*found);
}

} // namespace tolvane::app::mcp
