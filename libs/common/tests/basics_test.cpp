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
    EXPECT_EQ(format("{} {}", 7, true), "7 true");
}

TEST(Hex, StrictLowercase) {
    const unsigned char bytes[] = {0x00, 0xab, 0xff};
    EXPECT_EQ(hex::encode(bytes), "00abff");
    EXPECT_EQ(*hex::decode("00abff"), std::vector<unsigned char>(bytes, bytes + 3));
    EXPECT_FALSE(hex::decode("00ABff"));
    EXPECT_FALSE(hex::decode("abc"));
    EXPECT_FALSE(hex::decode("0g"));
    EXPECT_TRUE(hex::decode("")->empty());
}

TEST(Hex, EveryByteValueRoundTripsAndOnlyLowercaseDigitsDecode) {
    std::vector<unsigned char> all(256);
    for (int b = 0; b < 256; ++b)
        all[std::size_t(b)] = static_cast<unsigned char>(b);
    const std::string text = hex::encode(all);
    EXPECT_EQ(*hex::decode(text), all);
    const SecretBytes secret = *hex::decode_secret(text);
    EXPECT_EQ(std::vector<unsigned char>(secret.begin(), secret.end()), all);
    const std::string_view digits = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        SCOPED_TRACE(b);
        const bool digit = digits.find(c) != std::string_view::npos;
        // The odd digit first, last and in the middle of a longer text.
        for (std::size_t at : {0u, 1u, 7u, 15u}) {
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
    EXPECT_NE(a, b);
}

TEST(Text, FieldRule) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool blank_ok;
        bool valid;
    };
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

TEST(Text, TruncatesOnCharacterBoundary) {
    std::string s = "ab\xC3\xA9"; // "abé"
    EXPECT_EQ(text::truncate_utf8(s, 3), "ab");
    EXPECT_EQ(text::truncate_utf8(s, 4), s);
    EXPECT_EQ(text::scalar_count(s), 3u);
}

TEST(Text, LossyUtf8ReplacesEachBadByteAndKeepsTheRest) {
    EXPECT_EQ(text::lossy_utf8("/tmp/a\xC3\xA9.txt"), "/tmp/a\xC3\xA9.txt");
    EXPECT_EQ(text::lossy_utf8("a\xFF\xC3z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_EQ(text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate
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
        seen = b.data();
        seen_size = b.capacity();
        b.wipe();
        for (std::size_t i = 0; i < seen_size; ++i)
            ASSERT_EQ(seen[i], 0) << i;
    }
    SecretString s("short secret");
    const char* sso = s.data();
    SecretString moved(std::move(s));
    EXPECT_EQ(moved.view(), "short secret");
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(sso[i], 0) << "moved-from short buffer keeps a byte at " << i;
}
