#include "mark_limit.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace tolvane::connection_core::session {

namespace {

using State = CombiningMarkLimit::State;

// The terminal's zero-width characters from U+00A0 on, as its Unicode 11 width table has them (the
// interface's unit tests compare the two).
constexpr std::pair<char32_t, char32_t> kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},
    {0x06EA, 0x06ED},   {0x070F, 0x070F},   {0x0711, 0x0711},   {0x0730, 0x074A},   {0x07A6, 0x07B0},
    {0x07EB, 0x07F3},   {0x07FD, 0x07FD},   {0x0816, 0x0819},   {0x081B, 0x0823},   {0x0825, 0x0827},
    {0x0829, 0x082D},   {0x0859, 0x085B},   {0x08D3, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},
    {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0981, 0x0981},
    {0x09BC, 0x09BC},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},   {0x09E2, 0x09E3},   {0x09FE, 0x09FE},
    {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},   {0x0A41, 0x0A42},   {0x0A47, 0x0A48},   {0x0A4B, 0x0A4D},
    {0x0A51, 0x0A51},   {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A82},   {0x0ABC, 0x0ABC},
    {0x0AC1, 0x0AC5},   {0x0AC7, 0x0AC8},   {0x0ACD, 0x0ACD},   {0x0AE2, 0x0AE3},   {0x0AFA, 0x0AFF},
    {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},   {0x0B3F, 0x0B3F},   {0x0B41, 0x0B44},   {0x0B4D, 0x0B4D},
    {0x0B56, 0x0B56},   {0x0B62, 0x0B63},   {0x0B82, 0x0B82},   {0x0BC0, 0x0BC0},   {0x0BCD, 0x0BCD},
    {0x0C00, 0x0C00},   {0x0C04, 0x0C04},   {0x0C3E, 0x0C40},   {0x0C46, 0x0C48},   {0x0C4A, 0x0C4D},
    {0x0C55, 0x0C56},   {0x0C62, 0x0C63},   {0x0C81, 0x0C81},   {0x0CBC, 0x0CBC},   {0x0CBF, 0x0CBF},
    {0x0CC6, 0x0CC6},   {0x0CCC, 0x0CCD},   {0x0CE2, 0x0CE3},   {0x0D00, 0x0D01},   {0x0D3B, 0x0D3C},
    {0x0D41, 0x0D44},   {0x0D4D, 0x0D4D},   {0x0D62, 0x0D63},   {0x0DCA, 0x0DCA},   {0x0DD2, 0x0DD4},
    {0x0DD6, 0x0DD6},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},
    {0x0EB4, 0x0EBC},   {0x0EC8, 0x0ECD},   {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},
    {0x0F39, 0x0F39},   {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},   {0x0F8D, 0x0F97},
    {0x0F99, 0x0FBC},   {0x0FC6, 0x0FC6},   {0x102D, 0x1030},   {0x1032, 0x1037},   {0x1039, 0x103A},
    {0x103D, 0x103E},   {0x1058, 0x1059},   {0x105E, 0x1060},   {0x1071, 0x1074},   {0x1082, 0x1082},
    {0x1085, 0x1086},   {0x108D, 0x108D},   {0x109D, 0x109D},   {0x1160, 0x11FF},   {0x135D, 0x135F},
    {0x1712, 0x1714},   {0x1732, 0x1734},   {0x1752, 0x1753},   {0x1772, 0x1773},   {0x17B4, 0x17B5},
    {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},   {0x17DD, 0x17DD},   {0x180B, 0x180E},
    {0x1885, 0x1886},   {0x18A9, 0x18A9},   {0x1920, 0x1922},   {0x1927, 0x1928},   {0x1932, 0x1932},
    {0x1939, 0x193B},   {0x1A17, 0x1A18},   {0x1A1B, 0x1A1B},   {0x1A56, 0x1A56},   {0x1A58, 0x1A5E},
    {0x1A60, 0x1A60},   {0x1A62, 0x1A62},   {0x1A65, 0x1A6C},   {0x1A73, 0x1A7C},   {0x1A7F, 0x1A7F},
    {0x1AB0, 0x1ABE},   {0x1B00, 0x1B03},   {0x1B34, 0x1B34},   {0x1B36, 0x1B3A},   {0x1B3C, 0x1B3C},
    {0x1B42, 0x1B42},   {0x1B6B, 0x1B73},   {0x1B80, 0x1B81},   {0x1BA2, 0x1BA5},   {0x1BA8, 0x1BA9},
    {0x1BAB, 0x1BAD},   {0x1BE6, 0x1BE6},   {0x1BE8, 0x1BE9},   {0x1BED, 0x1BED},   {0x1BEF, 0x1BF1},
    {0x1C2C, 0x1C33},   {0x1C36, 0x1C37},   {0x1CD0, 0x1CD2},   {0x1CD4, 0x1CE0},   {0x1CE2, 0x1CE8},
    {0x1CED, 0x1CED},   {0x1CF4, 0x1CF4},   {0x1CF8, 0x1CF9},   {0x1DC0, 0x1DF9},   {0x1DFB, 0x1DFF},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20F0},
    {0x2CEF, 0x2CF1},   {0x2D7F, 0x2D7F},   {0x2DE0, 0x2DFF},   {0x302A, 0x302D},   {0x3099, 0x309A},
    {0xA66F, 0xA672},   {0xA674, 0xA67D},   {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},   {0xA802, 0xA802},
    {0xA806, 0xA806},   {0xA80B, 0xA80B},   {0xA825, 0xA826},   {0xA8C4, 0xA8C5},   {0xA8E0, 0xA8F1},
    {0xA8FF, 0xA8FF},   {0xA926, 0xA92D},   {0xA947, 0xA951},   {0xA980, 0xA982},   {0xA9B3, 0xA9B3},
    {0xA9B6, 0xA9B9},   {0xA9BC, 0xA9BD},   {0xA9E5, 0xA9E5},   {0xAA29, 0xAA2E},   {0xAA31, 0xAA32},
    {0xAA35, 0xAA36},   {0xAA43, 0xAA43},   {0xAA4C, 0xAA4C},   {0xAA7C, 0xAA7C},   {0xAAB0, 0xAAB0},
    {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},   {0xAABE, 0xAABF},   {0xAAC1, 0xAAC1},   {0xAAEC, 0xAAED},
    {0xAAF6, 0xAAF6},   {0xABE5, 0xABE5},   {0xABE8, 0xABE8},   {0xABED, 0xABED},   {0xFB1E, 0xFB1E},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x101FD, 0x101FD},
    {0x102E0, 0x102E0}, {0x10376, 0x1037A}, {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F},
    {0x10A38, 0x10A3A}, {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27}, {0x10F46, 0x10F50},
    {0x11001, 0x11001}, {0x11038, 0x11046}, {0x1107F, 0x11081}, {0x110B3, 0x110B6}, {0x110B9, 0x110BA},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x11100, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11134},
    {0x11173, 0x11173}, {0x11180, 0x11181}, {0x111B6, 0x111BE}, {0x111C9, 0x111CC}, {0x1122F, 0x11231},
    {0x11234, 0x11234}, {0x11236, 0x11237}, {0x1123E, 0x1123E}, {0x112DF, 0x112DF}, {0x112E3, 0x112EA},
    {0x11300, 0x11301}, {0x1133B, 0x1133C}, {0x11340, 0x11340}, {0x11366, 0x1136C}, {0x11370, 0x11374},
    {0x11438, 0x1143F}, {0x11442, 0x11444}, {0x11446, 0x11446}, {0x1145E, 0x1145E}, {0x114B3, 0x114B8},
    {0x114BA, 0x114BA}, {0x114BF, 0x114C0}, {0x114C2, 0x114C3}, {0x115B2, 0x115B5}, {0x115BC, 0x115BD},
    {0x115BF, 0x115C0}, {0x115DC, 0x115DD}, {0x11633, 0x1163A}, {0x1163D, 0x1163D}, {0x1163F, 0x11640},
    {0x116AB, 0x116AB}, {0x116AD, 0x116AD}, {0x116B0, 0x116B5}, {0x116B7, 0x116B7}, {0x1171D, 0x1171F},
    {0x11722, 0x11725}, {0x11727, 0x1172B}, {0x1182F, 0x11837}, {0x11839, 0x1183A}, {0x119D4, 0x119D7},
    {0x119DA, 0x119DB}, {0x119E0, 0x119E0}, {0x11A01, 0x11A0A}, {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E},
    {0x11A47, 0x11A47}, {0x11A51, 0x11A56}, {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96}, {0x11A98, 0x11A99},
    {0x11C30, 0x11C36}, {0x11C38, 0x11C3D}, {0x11C3F, 0x11C3F}, {0x11C92, 0x11CA7}, {0x11CAA, 0x11CB0},
    {0x11CB2, 0x11CB3}, {0x11CB5, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D},
    {0x11D3F, 0x11D45}, {0x11D47, 0x11D47}, {0x11D90, 0x11D91}, {0x11D95, 0x11D95}, {0x11D97, 0x11D97},
    {0x11EF3, 0x11EF4}, {0x13430, 0x13438}, {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36}, {0x16F4F, 0x16F4F},
    {0x16F8F, 0x16F92}, {0x1BC9D, 0x1BC9E}, {0x1BCA0, 0x1BCA3}, {0x1D167, 0x1D169}, {0x1D173, 0x1D182},
    {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244}, {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C},
    {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006},
    {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E130, 0x1E136},
    {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xE0100, 0xE01EF},
};

constexpr char32_t kByteOrderMark = 0xFEFF;
constexpr std::size_t kStates = static_cast<std::size_t>(State::sos_pm_apc_string) + 1;

bool is_executable(char32_t c) {
    return c <= 0x17 || c == 0x19 || (c >= 0x1C && c <= 0x1F);
}

bool is_printed(char32_t c) {
    return (c >= 0x20 && c <= 0x7E) || c >= 0xA0;
}

// What moves the parser from every state: ESC, cancel, and the C1 controls.
std::optional<State> from_anywhere(char32_t c) {
    if (c == 0x1B)
        return State::escape;
    if (c == 0x18 || c == 0x1A)
        return State::ground;
    if (c < 0x80 || c > 0x9F)
        return std::nullopt;
    switch (c) {
    case 0x90:
        return State::dcs_entry;
    case 0x9B:
        return State::csi_entry;
    case 0x9D:
        return State::osc_string;
    case 0x98:
    case 0x9E:
    case 0x9F:
        return State::sos_pm_apc_string;
    default:
        return State::ground;
    }
}

State after_escape(char32_t c) {
    if (is_executable(c) || c == 0x7F)
        return State::escape;
    if (c >= 0x20 && c <= 0x2F)
        return State::escape_intermediate;
    switch (c) {
    case 0x50:
        return State::dcs_entry;
    case 0x5B:
        return State::csi_entry;
    case 0x5D:
        return State::osc_string;
    case 0x58:
    case 0x5E:
    case 0x5F:
        return State::sos_pm_apc_string;
    default:
        return State::ground;
    }
}

// A control sequence's parameters, intermediates and final byte; `csi` picks the CSI or the DCS states,
// which differ only in where the final byte leads and in what a character beyond ASCII does.
State in_sequence(State state, char32_t c, bool csi) {
    const State parameter = csi ? State::csi_parameter : State::dcs_parameter;
    const State intermediate = csi ? State::csi_intermediate : State::dcs_intermediate;
    const State ignore = csi ? State::csi_ignore : State::dcs_ignore;
    const State final = csi ? State::ground : State::dcs_passthrough;
    if (is_executable(c) || c == 0x7F)
        return state;
    if (c >= 0xA0)
        return State::ground;
    if (c >= 0x40 && c <= 0x7E)
        return final;
    if (c >= 0x20 && c <= 0x2F)
        return intermediate;
    // 0x30 to 0x3F
    if (state == intermediate)
        return ignore;
    if (state == parameter)
        return c <= 0x3B ? parameter : ignore;
    return parameter; // from the entry state
}

// The emulator's parser state after `c` (its transition table; only the states matter here).
State next_state(State state, char32_t c) {
    if (auto to = from_anywhere(c))
        return *to;
    switch (state) {
    case State::ground:
        return State::ground;
    case State::escape:
        return after_escape(c);
    case State::escape_intermediate:
        return is_executable(c) || c == 0x7F || (c >= 0x20 && c <= 0x2F) ? state : State::ground;
    case State::csi_entry:
    case State::csi_parameter:
    case State::csi_intermediate:
        return in_sequence(state, c, true);
    case State::dcs_entry:
    case State::dcs_parameter:
    case State::dcs_intermediate:
        return in_sequence(state, c, false);
    case State::csi_ignore:
        return c >= 0x40 && c <= 0x7E ? State::ground : state;
    case State::dcs_ignore:
    case State::dcs_passthrough:
        return state;
    case State::osc_string:
        return c == 0x07 ? State::ground : state;
    case State::sos_pm_apc_string:
        return c >= 0xA0 ? State::ground : state;
    }
    return State::ground;
}

// How many bytes a UTF-8 sequence with this first byte has, 0 when it cannot begin one.
std::size_t sequence_length(unsigned char first) {
    if (first >= 0xC2 && first <= 0xDF)
        return 2;
    if (first >= 0xE0 && first <= 0xEF)
        return 3;
    if (first >= 0xF0 && first <= 0xF4)
        return 4;
    return 0;
}

// Whether `byte` may follow the sequence's bytes so far: the second byte's range excludes overlong forms,
// surrogates and code points above U+10FFFF.
bool continues(std::span<const unsigned char> so_far, unsigned char byte) {
    if (so_far.size() == 1) {
        switch (so_far[0]) {
        case 0xE0:
            return byte >= 0xA0 && byte <= 0xBF;
        case 0xED:
            return byte >= 0x80 && byte <= 0x9F;
        case 0xF0:
            return byte >= 0x90 && byte <= 0xBF;
        case 0xF4:
            return byte >= 0x80 && byte <= 0x8F;
        default:
            break;
        }
    }
    return byte >= 0x80 && byte <= 0xBF;
}

char32_t decode(std::span<const unsigned char> bytes) {
    char32_t c = bytes[0] & (bytes.size() == 2 ? 0x1F : bytes.size() == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < bytes.size(); ++i)
        c = (c << 6) | (bytes[i] & 0x3F);
    return c;
}

// The parser's next state for every state and ASCII character, and the zero-width characters of the
// basic plane as a bitmap: both built once from the functions and the table above, so that the common
// characters cost one lookup.
struct Lookup {
    std::array<std::array<State, 0x80>, kStates> ascii{};
    std::array<std::uint64_t, 0x10000 / 64> zero_width{};

    Lookup() {
        for (std::size_t state = 0; state < kStates; ++state)
            for (char32_t c = 0; c < 0x80; ++c)
                ascii[state][c] = next_state(static_cast<State>(state), c);
        for (const auto& [first, last] : kZeroWidth)
            for (char32_t c = first; c <= last && c < 0x10000; ++c)
                zero_width[c / 64] |= std::uint64_t{1} << (c % 64);
    }
};

const Lookup& lookup() {
    static const Lookup built;
    return built;
}

bool in_table(char32_t code_point) {
    auto it = std::upper_bound(std::begin(kZeroWidth), std::end(kZeroWidth), code_point,
                               [](char32_t c, const auto& range) { return c < range.first; });
    return it != std::begin(kZeroWidth) && code_point <= std::prev(it)->second;
}

} // namespace

bool is_zero_width(char32_t code_point) noexcept {
    if (code_point < 0x10000)
        return (lookup().zero_width[code_point / 64] >> (code_point % 64)) & 1;
    return in_table(code_point);
}

// Runs of kept bytes are copied in one piece: between the characters dropped, everything is copied as it
// came, and plain ASCII text outside escape sequences is passed over without looking at its characters
// one by one.
void CombiningMarkLimit::feed(std::span<const unsigned char> chunk, std::vector<unsigned char>& out) {
    out.reserve(out.size() + chunk.size());
    std::size_t at = 0;
    std::size_t kept_from = 0; // where the bytes not yet copied to `out` begin
    if (partial_size_ > 0) {
        std::size_t held = partial_size_;
        while (at < chunk.size() && partial_size_ < sequence_length(partial_[0]) &&
               continues(std::span(partial_.data(), partial_size_), chunk[at]))
            partial_[partial_size_++] = chunk[at++];
        if (partial_size_ < sequence_length(partial_[0]) && at == chunk.size())
            return; // still not whole
        if (partial_size_ < sequence_length(partial_[0])) {
            // Not UTF-8: the bytes held back go on as they came; the byte after them is looked at afresh.
            out.insert(out.end(), partial_.begin(), partial_.begin() + held);
            kept_from = at = at - (partial_size_ - held);
        } else if (keeps(decode(std::span(partial_.data(), partial_size_)))) {
            out.insert(out.end(), partial_.begin(), partial_.begin() + held);
        } else {
            kept_from = at;
        }
        partial_size_ = 0;
    }
    while (at < chunk.size()) {
        unsigned char byte = chunk[at];
        if (byte >= 0x20 && byte <= 0x7E && state_ == State::ground) {
            while (at < chunk.size() && chunk[at] >= 0x20 && chunk[at] <= 0x7E)
                ++at;
            marks_ = 0;
            continue;
        }
        if (byte < 0x80) {
            // Controls and escape sequences: only the parser's state follows them.
            const auto& ascii = lookup().ascii;
            do
                state_ = ascii[static_cast<std::size_t>(state_)][chunk[at++]];
            while (at < chunk.size() && chunk[at] < 0x80 &&
                   (state_ != State::ground || chunk[at] < 0x20 || chunk[at] == 0x7F));
            continue;
        }
        std::size_t length = sequence_length(byte);
        std::size_t whole = 1;
        while (whole < length && at + whole < chunk.size() &&
               continues(chunk.subspan(at, whole), chunk[at + whole]))
            ++whole;
        if (whole < length && at + whole == chunk.size()) {
            // The sequence goes on in the next chunk: held back until it is whole.
            out.insert(out.end(), chunk.begin() + kept_from, chunk.begin() + at);
            std::copy(chunk.begin() + at, chunk.end(), partial_.begin());
            partial_size_ = whole;
            return;
        }
        if (length == 0 || whole < length) {
            ++at; // a stray byte, which the emulator skips; it goes on as it came
            continue;
        }
        if (!keeps(decode(chunk.subspan(at, length)))) {
            out.insert(out.end(), chunk.begin() + kept_from, chunk.begin() + at);
            kept_from = at + length;
        }
        at += length;
    }
    out.insert(out.end(), chunk.begin() + kept_from, chunk.end());
}

std::vector<unsigned char> CombiningMarkLimit::take_pending() {
    std::vector<unsigned char> pending(partial_.begin(), partial_.begin() + partial_size_);
    partial_size_ = 0;
    return pending;
}

bool CombiningMarkLimit::keeps(char32_t code_point) {
    // The emulator drops a byte-order mark before parsing: it changes nothing.
    if (code_point == kByteOrderMark)
        return true;
    if (state_ != State::ground || !is_printed(code_point)) {
        state_ = code_point < 0x80 ? lookup().ascii[static_cast<std::size_t>(state_)][code_point]
                                   : next_state(state_, code_point);
        return true;
    }
    if (!is_zero_width(code_point)) {
        marks_ = 0;
        return true;
    }
    return ++marks_ <= kMostCombiningMarks;
}

} // namespace tolvane::connection_core::session
