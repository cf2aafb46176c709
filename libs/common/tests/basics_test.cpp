/*
 * Checks the common helpers through their public functions: contexts added to errors, placeholder
 * formatting, strict hex, random ids, text rules and secret buffers. Most tests are tables of
 * inputs with the expected answer, run in a loop that names the failing case. The text tests pin
 * how UTF-8 is judged, first as accept or refuse, then as the replacement or marking of what
 * cannot be shown. The secret tests compare answers with those of plain strings and look at raw
 * memory after a wipe or a move.
 */
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/common/text.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

TEST(Error, ChainKeepsOutermostFirst) {
    try {
        // The lambda's error leaves with_context with the new message outside and the old one kept
        // inside: what() gives the outer text, root_cause() the inner, and full() joins them with
        // a colon, outermost first.
        with_context("Vault file could not be read", [] { throw Error("Permission denied"); });
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Vault file could not be read");
        EXPECT_EQ(e.root_cause(), "Permission denied");
        EXPECT_EQ(e.full(), "Vault file could not be read: Permission denied");
    }
}

TEST(Format, ReplacesPlaceholdersInOrder) {
    EXPECT_EQ(format("invalid args `{}` for command `{}`: {}", "host", "vault_save_host", "boom"),
              "invalid args `host` for command `vault_save_host`: boom");
    // A bool is written as a word, so true gives "true" and not "1".
    EXPECT_EQ(format("{} {}", 7, true), "7 true");
}

TEST(Hex, StrictLowercase) {
    // 0x00 shows that leading zeros keep both digits, 0xab and 0xff that letters come out in lower
    // case.
    const unsigned char bytes[] = {0x00, 0xab, 0xff};
    EXPECT_EQ(hex::encode(bytes), "00abff");
    EXPECT_EQ(*hex::decode("00abff"), std::vector<unsigned char>(bytes, bytes + 3));
    // Upper case is refused although it names the same values, so a byte string has exactly one
    // accepted spelling.
    EXPECT_FALSE(hex::decode("00ABff"));
    // Three digits would leave half a byte over.
    EXPECT_FALSE(hex::decode("abc"));
    EXPECT_FALSE(hex::decode("0g"));
    // Empty text is a valid encoding of no bytes: the result holds an empty vector, unlike the
    // refusals above, which hold nothing.
    EXPECT_TRUE(hex::decode("")->empty());
}

TEST(Hex, EveryByteValueRoundTripsAndOnlyLowercaseDigitsDecode) {
    std::vector<unsigned char> all(256);
    // The counter is an int because an unsigned char wraps from 255 to 0 and would never end the
    // loop.
    for (int b = 0; b < 256; ++b)
        all[std::size_t(b)] = static_cast<unsigned char>(b);
    const std::string text = hex::encode(all);
    EXPECT_EQ(*hex::decode(text), all);
    const SecretBytes secret = *hex::decode_secret(text);
    EXPECT_EQ(std::vector<unsigned char>(secret.begin(), secret.end()), all);
    const std::string_view digits = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        // Where char is signed, values from 128 up become negative here, so the checks below also
        // cover digits that would make a bad table index.
        const char c = static_cast<char>(b);
        SCOPED_TRACE(b);
        // The view ends before the literal's terminator, so NUL counts as a non-digit like the
        // others.
        const bool digit = digits.find(c) != std::string_view::npos;
        // The odd digit first, last and in the middle of a longer text.
        for (std::size_t at : {0u, 1u, 7u, 15u}) {
            // Sixteen zeros decode on their own, so the outcome depends on c alone. Positions 0
            // and 1 are the high and low digit of the first byte, 7 and 15 the low digits of the
            // fourth and eighth.
            std::string probe(16, '0');
            probe[at] = c;
            EXPECT_EQ(hex::is_lower_hex(probe), digit);
            EXPECT_EQ(hex::decode(probe).has_value(), digit);
            EXPECT_EQ(hex::decode_secret(probe).has_value(), digit);
        }
    }
}

TEST(Random, NewIdIsLowercaseHexOf32) {
    auto a = new_id();
    auto b = new_id();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_TRUE(hex::is_lower_hex(a));
    // Two ids of 32 digits, up to 128 bits each, do not meet by chance in practice, so equality
    // would mean a generator that repeats itself.
    EXPECT_NE(a, b);
}

TEST(Text, FieldRule) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool blank_ok;
        bool valid;
    };
    // The limit is inclusive: 128 letters pass and 129 fail. The 64 lead bytes stay below it, so
    // their refusal comes from the encoding and not from the length. U+FEFF passes this rule
    // although is_format flags it below; the two checks are separate.
    const Case cases[] = {
        {"web", 128, false, true},
        {"", 128, false, false},
        {"", 128, true, true},
        {" \xE3\x80\x80 ", 128, false, false}, // U+3000 ideographic space is white space
        {"\xEF\xBB\xBF", 128, false, true},    // U+FEFF is not White_Space
        {"a\tb", 128, false, false},
        {"a\xC2\x85", 128, false, false}, // U+0085 is a C1 control
        {"a\xC2\xA0", 128, false, true},  // U+00A0 is allowed
        {std::string(128, 'x'), 128, false, true},
        {std::string(129, 'x'), 128, false, false},
        {std::string(64, '\xC3'), 128, false, false}, // ill-formed
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::valid_text_field(c.text, c.limit, c.blank_ok), c.valid) << c.text;
}

// Invisible characters that reorder or hide text are refused where text runs; visible marks, letters of
// right-to-left scripts and emoji pieces that are not format characters are kept.
TEST(Text, FormatCharactersAreTheInvisibleOnes) {
    const char32_t refused[] = {
        0x202a, 0x202b, 0x202c, 0x202d, 0x202e, // embeddings and overrides
        0x2066, 0x2067, 0x2068, 0x2069,         // isolates
        0x200e, 0x200f, 0x061c,                 // marks
        0x200b, 0x200c, 0x200d, 0x2060, 0xfeff, // zero width
        0x00ad, 0x180e, 0x2064, 0xfff9, 0xe0001, 0xe0041,
    };
    const char32_t kept[] = {
        U'a',   0x05d0, 0x0627,           // Latin, Hebrew and Arabic letters
        0x0301, 0xfe0f, 0x1f600, 0x1f3fb, // a combining accent, an emoji with its selector and skin tone
        0x00a0, 0x2028, 0x3000,           // visible or line-breaking white space
        U'\t',  0x0085,                   // controls are a rule of their own
    };
    // The cast prints the code point as a number; since C++20 a narrow stream refuses a char32_t.
    for (char32_t c : refused)
        EXPECT_TRUE(text::is_format(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : kept)
        EXPECT_FALSE(text::is_format(c)) << std::hex << static_cast<std::uint32_t>(c);

    EXPECT_FALSE(text::has_format("ls -l /tmp \u05d0 \U0001f600"));
    EXPECT_TRUE(text::has_format("ls \u202ecod.exe"));
    // Text that cannot be decoded answers true, so a caller that refuses on true refuses it as
    // well.
    EXPECT_TRUE(text::has_format("a\xC3")); // ill-formed
}

TEST(Text, MarksHiddenCharactersAsCodePoints) {
    // A marked character shows its code point in upper case with at least four digits, as in
    // U+000A and U+E0067. The rule is wider than is_format, since controls and U+2028 are marked
    // too. Of an escape sequence only the control itself changes, and "[31m" stays as ordinary
    // text. Undecodable bytes have no code point and become U+FFFD instead.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"bidi-\u202etxt.exe", "bidi-<U+202E>txt.exe"},
        {"a.txt\u200b", "a.txt<U+200B>"},
        {"new\nline\t", "new<U+000A>line<U+0009>"},
        {"\x1b[31mred\x07\x7f", "<U+001B>[31mred<U+0007><U+007F>"},
        {"csi\u009b2J", "csi<U+009B>2J"},
        {"a\u2028b\u2029", "a<U+2028>b<U+2029>"},
        {"flag\U000e0067", "flag<U+E0067>"},
        {"r\xC3sum\xFF", "r\uFFFDsum\uFFFD"},
        {"r\u00e9sum\u00e9 \u05e9\u05dc\u05d5\u05dd.txt", "r\u00e9sum\u00e9 \u05e9\u05dc\u05d5\u05dd.txt"},
    };
    for (auto [in, shown] : cases)
        EXPECT_EQ(text::marked(in), shown) << in;
}

TEST(Text, TruncatesOnCharacterBoundary) {
    std::string s = "ab\xC3\xA9"; // "abé"
    // The string has four bytes. A limit of 3 would split the last character after 0xC3, so the
    // cut moves back to 2.
    EXPECT_EQ(text::truncate_utf8(s, 3), "ab");
    EXPECT_EQ(text::truncate_utf8(s, 4), s);
    EXPECT_EQ(text::scalar_count(s), 3u);
}

TEST(Text, LossyUtf8ReplacesEachBadByteAndKeepsTheRest) {
    using text::Replacement;
    EXPECT_EQ(text::lossy_utf8("/tmp/a\xC3\xA9.txt", Replacement::each_byte), "/tmp/a\xC3\xA9.txt");
    // 0xFF begins no sequence and 0xC3 is not followed by a continuation byte, so each gets its
    // own U+FFFD and the "z" after them survives.
    EXPECT_EQ(text::lossy_utf8("a\xFF\xC3z", Replacement::each_byte), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_EQ(text::lossy_utf8("\xED\xA0\x80", Replacement::each_byte),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate
}

// The two replacement rules side by side; "R" stands for one U+FFFD. Only ill-formed bytes differ, and
// only where a sequence was begun well and then cut short.
TEST(Text, ReplacementRulesOnIllFormedInput) {
    struct Case {
        const char* what;
        // A std::string can carry the NUL case with its length of 3. Some literals are split
        // because a following "b" or "A" would be read as another digit of the hex escape.
        std::string in;
        std::string each_byte;
        // One mark stands for a whole well-begun prefix. In the last case F1 80 80, E1 80 and C2
        // give three marks, where the other rule gives six for the same six bytes. E0 80 is no
        // such prefix, as 80 cannot follow E0, so both rules agree there.
        std::string each_subpart;
    } cases[] = {
        {"well-formed text", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"NUL is a character", std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
        {"a byte that begins nothing",
         "a\xFF"
         "b",
         "aRb", "aRb"},
        {"a lone continuation byte", "\x80", "R", "R"},
        {"a lead byte at the end", "z\xC3", "zR", "zR"},
        {"a cut three-byte sequence", "\xE2\x82", "RR", "R"},
        {"a cut three-byte sequence before ASCII",
         "\xE2\x82"
         "A",
         "RRA", "RA"},
        {"a cut four-byte sequence", "\xF0\x9F\x98", "RRR", "R"},
        {"a two-byte overlong form", "\xC0\xAF", "RR", "RR"},
        {"a three-byte overlong form", "\xE0\x80\xAF", "RRR", "RRR"},
        {"a surrogate", "\xED\xA0\x80", "RRR", "RRR"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "RRRR", "RRRR"},
        {"a lead byte of no sequence", "\xF5\x80", "RR", "RR"},
        {"the Unicode standard's example",
         "a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "aRRRRRRbRcRRd", "aRRRbRcRRd"},
    };
    auto shown = [](std::string s) {
        // The search restarts from the front after each replacement and ends because "R" cannot
        // form the three bytes again. No input has a capital R or a U+FFFD of its own, so an R is
        // always a replacement.
        for (std::size_t at; (at = s.find("\xEF\xBF\xBD")) != std::string::npos;)
            s.replace(at, 3, "R");
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown(text::lossy_utf8(c.in, text::Replacement::each_byte)), c.each_byte);
        EXPECT_EQ(shown(text::lossy_utf8(c.in, text::Replacement::each_maximal_subpart)), c.each_subpart);
        // A valid text is one the replacement leaves unchanged, so the expected column also gives
        // the answer for is_valid_utf8.
        EXPECT_EQ(text::is_valid_utf8(c.in), c.each_byte == c.in);
    }
}

TEST(Text, NextScalarDecodesEachLength) {
    const std::string s = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    std::size_t pos = 0;
    // The characters take 1, 2, 3, 4 and 4 bytes, so pos moves through 1, 3, 6 and 10 to 14, the
    // size. The last one is the highest code point there is.
    for (char32_t expected : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'})
        EXPECT_EQ(text::next_scalar(s, pos), expected);
    EXPECT_EQ(pos, s.size());
    std::size_t at = 1;
    EXPECT_EQ(text::next_scalar("a\xE2\x82", at), std::nullopt);
    // A loop over the text must therefore step on by itself after nullopt, or it would read the
    // same byte for ever.
    EXPECT_EQ(at, 1u); // a failed read leaves the position
}

// Secret buffers compare through secure_equal (time independent of where they differ); the answers must be
// those of a plain comparison, for a difference at either end, in length, and for empty buffers.
TEST(Secret, ComparisonsAnswerLikePlainOnes) {
    struct Case {
        std::string a, b;
    };
    const Case cases[] = {
        {"", ""},
        {"key", "key"},
        {"key", "Key"},
        {"key", "kez"},
        {"key", "keys"},
        {"", "k"},
        {std::string(100, 'x'), std::string(99, 'x') + "y"},
    };
    for (const auto& c : cases) {
        const bool same = c.a == c.b;
        EXPECT_EQ(SecretString(c.a) == SecretString(c.b), same) << c.a << " / " << c.b;
        EXPECT_EQ(SecretString(c.a) != SecretString(c.b), !same) << c.a << " / " << c.b;
        EXPECT_EQ(SecretBytes(c.a.begin(), c.a.end()) == SecretBytes(c.b.begin(), c.b.end()), same) << c.a;
        // secure_equal takes a single length for both buffers, so pairs of different length must
        // not reach it; it would read past the shorter one.
        if (c.a.size() == c.b.size()) {
            EXPECT_EQ(secure_equal(c.a.data(), c.b.data(), c.a.size()), same) << c.a;
        }
    }
}

TEST(Secret, WipingAllocatorZeroesReleasedBlocks) {
    // Observe a released block through a custom allocation: the allocator must zero it first.
    unsigned char* seen = nullptr;
    std::size_t seen_size = 0;
    {
        SecretBytes b(64, 0xAA);
        // Pointer and capacity are taken before the wipe, so the loop looks at the old block
        // whatever b reports afterwards. Using the capacity covers spare room too, not just the 64
        // bytes in use.
        seen = b.data();
        seen_size = b.capacity();
        b.wipe();
        for (std::size_t i = 0; i < seen_size; ++i)
            ASSERT_EQ(seen[i], 0) << i;
    }
    SecretString s("short secret");
    // Text held inside the object is copied by a move, not handed over, so the source would keep
    // its 12 bytes unless the move clears them. s stays in scope, which keeps this pointer usable
    // below.
    const char* sso = s.data();
    SecretString moved(std::move(s));
    EXPECT_EQ(moved.view(), "short secret");
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(sso[i], 0) << "moved-from short buffer keeps a byte at " << i;
}
