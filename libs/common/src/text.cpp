#include "tolvane/common/text.hpp"

#include <cstdio>
#include <unicode/uchar.h>

namespace tolvane::text {

namespace {

// Ill-formed text counts as holding anything: it is never a valid field.
template <typename Predicate> bool any_scalar(std::string_view s, Predicate matches) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto c = next_scalar(s, pos);
        if (!c || matches(*c))
            return true;
    }
    return false;
}

} // namespace

std::optional<char32_t> next_scalar(std::string_view s, std::size_t& pos) noexcept {
    if (pos >= s.size())
        return std::nullopt;
    auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(s[i]);
    };
    unsigned char b0 = byte(pos);
    std::size_t len;
    char32_t c;
    char32_t min;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    } else if ((b0 & 0xe0) == 0xc0) {
        len = 2, c = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3, c = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + len > s.size())
        return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xc0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (b & 0x3f);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return std::nullopt;
    pos += len;
    return c;
}

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size())
        if (!next_scalar(s, pos))
            return false;
    return true;
}

std::size_t scalar_count(std::string_view s) noexcept {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80)
            ++n;
    return n;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

bool is_control(char32_t c) noexcept {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

bool has_control(std::string_view s) noexcept {
    return any_scalar(s, is_control);
}

bool is_format(char32_t c) noexcept {
    return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

bool has_format(std::string_view s) noexcept {
    return any_scalar(s, is_format);
}

std::string marked(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        auto c = next_scalar(s, pos);
        if (!c) {
            out += "\xEF\xBF\xBD";
            pos = start + 1;
        } else if (is_control(*c) || is_format(*c) || *c == 0x2028 || *c == 0x2029) {
            char code[16];
            std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(*c));
            out += code;
        } else {
            out.append(s.substr(start, pos - start));
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        auto c = next_scalar(s, next);
        if (!c || !is_white_space(*c))
            break;
        begin = next;
    }
    std::size_t end = begin;
    std::size_t content_end = begin;
    while (end < s.size()) {
        auto c = next_scalar(s, end);
        if (!c)
            return s.substr(begin);
        if (!is_white_space(*c))
            content_end = end;
    }
    return s.substr(begin, content_end - begin);
}

bool valid_text_field(std::string_view s, std::size_t max_bytes, bool blank_allowed) noexcept {
    if (s.size() > max_bytes)
        return false;
    if (!blank_allowed && trim_white_space(s).empty())
        return false;
    return !has_control(s);
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) noexcept {
    if (s.size() <= max_bytes)
        return s;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80)
        --end;
    return s.substr(0, end);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        if (next_scalar(s, pos)) {
            out.append(s.substr(start, pos - start));
        } else {
            out.append("\xEF\xBF\xBD");
            pos = start + 1;
        }
    }
    return out;
}

} // namespace tolvane::text
