/*
 * Decodes, checks and cleans UTF-8 text. sequence_at classifies the bytes at a position with the
 * ranges from lead_of, and both next_scalar and lossy_utf8 build on it, so they agree on what is
 * well-formed. The checks and the trimming walk text through next_scalar, which moves the caller's
 * position only when it succeeds. scalar_count, truncate_utf8 and lower_ascii look at single bytes
 * instead and validate nothing.
 */
#include "tolvane/common/text.hpp"

#include <cstdio>
#include <unicode/uchar.h>

namespace tolvane::text {

namespace {

// The sequence that begins at `pos` (< s.size()): its whole length when well-formed, else the length of its
// maximal ill-formed subpart (at least 1).
struct Sequence {
    std::size_t length;
    bool well_formed;
};

// The well-formed sequences of the Unicode standard: how many continuation bytes a lead byte takes, and the
// range its first continuation byte must fall in (the others are always 0x80..0xBF). The ranges leave out
// overlong forms, surrogates and code points above U+10FFFF.
struct Lead {
    std::size_t continuations;
    unsigned char low, high;
};

// Bytes that cannot start a multi-byte sequence, such as 0x80..0xC1 and 0xF5 upward, fall through
// to zero continuations. 0xED has to be tested before 0xE1..0xEF, which would otherwise let
// surrogates in.
Lead lead_of(unsigned char b) noexcept {
    if (b >= 0xc2 && b <= 0xdf)
        return {1, 0x80, 0xbf};
    if (b == 0xe0)
        return {2, 0xa0, 0xbf};
    if (b == 0xed)
        return {2, 0x80, 0x9f};
    if (b >= 0xe1 && b <= 0xef)
        return {2, 0x80, 0xbf};
    if (b == 0xf0)
        return {3, 0x90, 0xbf};
    if (b >= 0xf1 && b <= 0xf3)
        return {3, 0x80, 0xbf};
    if (b == 0xf4)
        return {3, 0x80, 0x8f};
    return {0, 0, 0};
}

Sequence sequence_at(std::string_view s, std::size_t pos) noexcept {
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80)
        return {1, true};
    const Lead lead = lead_of(b0);
    if (lead.continuations == 0)
        return {1, false};
    std::size_t taken = 0;
    // For E2 82 41, E2 wants two continuations, 82 fits and 41 does not, so the result is length
    // 2, ill-formed. Text that ends mid-sequence stops the loop the same way.
    while (taken < lead.continuations && pos + 1 + taken < s.size()) {
        auto c = static_cast<unsigned char>(s[pos + 1 + taken]);
        if (c < (taken == 0 ? lead.low : 0x80) || c > (taken == 0 ? lead.high : 0xbf))
            break;
        ++taken;
    }
    return {1 + taken, taken == lead.continuations};
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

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

// Returns nothing both at the end and on ill-formed bytes, so callers compare pos with the size
// first to tell the two apart.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& pos) noexcept {
    if (pos >= s.size())
        return std::nullopt;
    const Sequence sequence = sequence_at(s, pos);
    if (!sequence.well_formed)
        return std::nullopt;
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (sequence.length == 1) {
        ++pos;
        return b0;
    }
    // The lead byte keeps 7 - length bits; every continuation byte adds six.
    char32_t c = b0 & (0x7f >> sequence.length);
    // For E2 82 AC the lead leaves 2, then (2 << 6) | 0x02 is 0x82 and (0x82 << 6) | 0x2C is
    // 0x20AC.
    for (std::size_t i = 1; i < sequence.length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3f);
    pos += sequence.length;
    return c;
}

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size())
        if (!next_scalar(s, pos))
            return false;
    return true;
}

// Counts the bytes that are not continuations (10xxxxxx), which equals the number of scalars when
// the text is valid UTF-8.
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

// True for ill-formed text too, through any_scalar; valid_text_field relies on this to refuse it.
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
            out += kReplacementCharacter; // each byte
            // Goes one byte on, not past the whole ill-formed part, so a cut-off E2 82 gives two
            // replacement characters.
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
    // Marks the point just after the last scalar that is not white space, so inner spaces stay and
    // all-blank text yields an empty view.
    std::size_t content_end = begin;
    while (end < s.size()) {
        auto c = next_scalar(s, end);
        // Ill-formed bytes end the scan, and the rest is returned with any trailing white space it
        // has.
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
    // s[end] is the first byte left out; while it is a continuation, the cut would split a
    // sequence. For 61 C3 A9 and a limit of 2, end moves from 2 to 1 and only 61 stays.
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

std::string lossy_utf8(std::string_view bytes, Replacement rule) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Sequence sequence = sequence_at(bytes, pos);
        if (sequence.well_formed) {
            out.append(bytes.substr(pos, sequence.length));
            pos += sequence.length;
        } else {
            out.append(kReplacementCharacter);
            // For E2 82 41, each_byte writes two replacement characters before the 41, the other
            // rule one.
            pos += rule == Replacement::each_byte ? 1 : sequence.length;
        }
    }
    return out;
}

} // namespace tolvane::text
