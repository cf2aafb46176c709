/*
 * Checks the filter that lets at most sixteen zero-width marks follow one base character of
 * terminal output and drops the rest of the run. The main test is a table of inputs and expected
 * outputs; each row goes through the filter whole and in several piece sizes, and the result must
 * not depend on the cuts. The chunk tests look at what single feed calls release, because an
 * unfinished UTF-8 sequence stays inside the filter until later bytes complete it or take_pending
 * hands it out. The last test pins which code points count as zero-width.
 */
#include "session/mark_limit.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tolvane::connection_core::session;

namespace {

const std::string kAcute = "\xcc\x81";    // U+0301, two bytes
const std::string kVs16 = "\xef\xb8\x8f"; // U+FE0F, variation selector
const std::string kZwj = "\xe2\x80\x8d";  // U+200D
// Unlike the three above, this one is expected to pass uncounted: in the byte order mark row all
// twenty come out, while the accents between them stop at sixteen.
const std::string kBom = "\xef\xbb\xbf";  // U+FEFF

std::string times(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Returns only what this one feed releases. Bytes held back stay in `limit`, so a caller that
// wants the full stream must add take_pending after the last chunk.
std::string filtered(CombiningMarkLimit& limit, const std::string& chunk) {
    std::vector<unsigned char> out;
    limit.feed(std::span(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()), out);
    return {out.begin(), out.end()};
}

// The input in pieces of `size` bytes (all of it at once when 0); what is still held back at the end is
// released as the terminal's end does.
std::string in_pieces(const std::string& input, std::size_t size) {
    // One filter serves all pieces, since the running count and a half-received character must
    // carry over. A new one per piece would allow sixteen marks in each piece.
    CombiningMarkLimit limit;
    std::string out;
    // Size 0 steps by the whole input, so the loop runs once. An empty input never enters the
    // loop, so the step of 0 it would give cannot spin.
    for (std::size_t at = 0; at < input.size(); at += size == 0 ? input.size() : size)
        out += filtered(limit, input.substr(at, size == 0 ? std::string::npos : size));
    auto rest = limit.take_pending();
    return out + std::string(rest.begin(), rest.end());
}

// `expected` is the complete output, including what is released at the end. `name` becomes the
// test's suffix, so it must be unique and consist of letters, digits and underscores.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

class MarkLimit : public testing::TestWithParam<Case> {};

TEST_P(MarkLimit, KeepsSixteenMarksACharacter) {
    // In pieces of 3, "a" and one accent fill the first piece exactly, while the cut at byte 6
    // falls inside the third accent, so both kinds of cut occur.
    const auto& c = GetParam();
    // Cut anywhere, even inside a character, the same bytes come out.
    for (std::size_t size : {0, 1, 2, 3, 5, 7, 64})
        EXPECT_EQ(in_pieces(c.input, size), c.expected) << "in pieces of " << size;
}

// The limit counts marks, not bytes or kinds: six groups of accent, selector and joiner are 18
// marks, so five groups (15) and one more accent remain. Sequences between marks are kept even
// after the limit is reached: twenty accents with a colour change each give sixteen accents and
// all twenty colour changes. A printed character restarts the count, also when it follows a
// truncated mark.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkLimit,
    testing::Values(
        Case{"at_the_limit", "a" + times(kAcute, 16) + "z", "a" + times(kAcute, 16) + "z"},
        Case{"one_above", "a" + times(kAcute, 17) + "z", "a" + times(kAcute, 16) + "z"},
        Case{"a_long_run", "a" + times(kAcute, 32768) + "end\n", "a" + times(kAcute, 16) + "end\n"},
        Case{"each_base_its_own_count", "a" + times(kAcute, 20) + "b" + times(kAcute, 20),
             "a" + times(kAcute, 16) + "b" + times(kAcute, 16)},
        Case{"a_wide_base", "\xe4\xb8\xad" + times(kAcute, 20), "\xe4\xb8\xad" + times(kAcute, 16)},
        Case{"spread_over_many_cells", times("e" + kAcute, 500), times("e" + kAcute, 500)},
        Case{"marks_of_different_kinds_count_together", "a" + times(kAcute + kVs16 + kZwj, 6) + "!",
             "a" + times(kAcute + kVs16 + kZwj, 5) + kAcute + "!"},
        Case{"variation_selectors", "\xe2\x9c\x85" + times(kVs16, 40), "\xe2\x9c\x85" + times(kVs16, 16)},
        Case{"an_emoji_sequence_stays",
             times("\xf0\x9f\x91\xa8" + kZwj + "\xf0\x9f\x91\xa9" + kZwj + "\xf0\x9f\x91\xa7" + kVs16, 30),
             times("\xf0\x9f\x91\xa8" + kZwj + "\xf0\x9f\x91\xa9" + kZwj + "\xf0\x9f\x91\xa7" + kVs16, 30)},
        // Bytes of escape sequences are no characters: the count goes on through them.
        Case{"through_colour_changes", "a" + times(kAcute + "\x1b[31m", 20),
             "a" + times(kAcute + "\x1b[31m", 16) + times("\x1b[31m", 4)},
        Case{"through_cursor_moves", "a" + times(kAcute + "\x1b[D\x1b[C", 20),
             "a" + times(kAcute + "\x1b[D\x1b[C", 16) + times("\x1b[D\x1b[C", 4)},
        Case{"through_a_c1_csi",
             "a" + times(kAcute + "\xc2\x9b"
                                  "1m",
                         18),
             "a" +
                 times(kAcute + "\xc2\x9b"
                                "1m",
                       16) +
                 times("\xc2\x9b"
                       "1m",
                       2)},
        Case{"through_a_title", "a" + times(kAcute, 10) + "\x1b]0;title\x07" + times(kAcute, 10),
             "a" + times(kAcute, 10) + "\x1b]0;title\x07" + times(kAcute, 6)},
        Case{"through_byte_order_marks", "a" + times(kAcute + kBom, 20),
             "a" + times(kAcute + kBom, 16) + times(kBom, 4)},
        Case{"through_controls", "a" + times(kAcute + "\x07\x7f", 18),
             "a" + times(kAcute + "\x07\x7f", 16) + times("\x07\x7f", 2)},
        Case{"a_printed_character_after_a_sequence_starts_again",
             "a" + times(kAcute, 16) + "\x1b[1mb" + times(kAcute, 16),
             "a" + times(kAcute, 16) + "\x1b[1mb" + times(kAcute, 16)},
        // What a string sequence carries is not drawn: it is left as it is.
        Case{"inside_a_title", "\x1b]0;a" + times(kAcute, 40) + "\x07",
             "\x1b]0;a" + times(kAcute, 40) + "\x07"},
        Case{"inside_a_dcs", "\x1bPq" + times(kAcute, 40) + "\x1b\\",
             "\x1bPq" + times(kAcute, 40) + "\x1b\\"},
        // Invalid UTF-8 passes untouched, and does not end a run.
        Case{"invalid_utf8",
             "a\xcc"
             "z\xff\xc0\x81\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\x80",
             "a\xcc"
             "z\xff\xc0\x81\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\x80"},
        Case{"stray_bytes_between_marks", "a" + times(kAcute + "\x80", 20),
             "a" + times(kAcute + "\x80", 16) + times("\x80", 4)},
        Case{"a_truncated_mark_before_a_letter",
             "a" + times(kAcute, 16) +
                 "\xcc"
                 "b" +
                 kAcute,
             "a" + times(kAcute, 16) +
                 "\xcc"
                 "b" +
                 kAcute}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MarkLimitChunks, ASplitSequenceIsHeldBackUntilItEnds) {
    CombiningMarkLimit limit;
    EXPECT_EQ(filtered(limit, "a\xcc"), "a");
    EXPECT_EQ(filtered(limit, "\x81z"), kAcute + "z");
    // Two bytes of a four-byte character give no output yet. At the end they come out unchanged
    // rather than being lost.
    EXPECT_EQ(filtered(limit, "\xf0\x9f"), "");
    auto rest = limit.take_pending();
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "\xf0\x9f");
}

TEST(MarkLimitChunks, TheCountRunsAcrossChunks) {
    CombiningMarkLimit limit;
    EXPECT_EQ(filtered(limit, "a" + times(kAcute, 10)), "a" + times(kAcute, 10));
    // The first chunk used ten of the sixteen, so six of these ten pass. In the next chunk the run
    // is already full, and only "b" opens a new count.
    EXPECT_EQ(filtered(limit, times(kAcute, 10)), times(kAcute, 6));
    EXPECT_EQ(filtered(limit, times(kAcute, 10) + "b" + kAcute), "b" + kAcute);
}

// 0x0300 and 0x036F are the two ends of the combining diacritics block, and 0x0370 is the first
// code point past it. 0xE0100 checks a selector above 16 bits. The soft hyphen 0x00AD must count
// as having a width.
TEST(ZeroWidth, FollowsTheTerminalsWidths) {
    EXPECT_TRUE(is_zero_width(0x0300));
    EXPECT_TRUE(is_zero_width(0x036F));
    EXPECT_TRUE(is_zero_width(0x200D));
    EXPECT_TRUE(is_zero_width(0xFE0F));
    EXPECT_TRUE(is_zero_width(0xE0100));
    EXPECT_FALSE(is_zero_width(0x00AD));
    EXPECT_FALSE(is_zero_width(0x0370));
    EXPECT_FALSE(is_zero_width('a'));
    EXPECT_FALSE(is_zero_width(0x4E2D));
    EXPECT_FALSE(is_zero_width(0x10FFFF));
}

} // namespace
