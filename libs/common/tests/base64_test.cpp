/*
 * Checks the base64 coder both ways: encoding against known pairs and long generated input, plain
 * decoding that accepts a single padded text per byte string, and secret decoding with a padding
 * rule and a set of characters to skip. The round trips compare the decoded bytes with the input
 * they came from.
 */
#include "tolvane/common/base64.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Only a view, so the string must outlive it. The explicit size keeps NUL bytes inside the data.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, MatchesTheStandardVectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64::encode(bytes_of(plain)), encoded);
        auto decoded = base64::decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
}

TEST(Base64, AppendKeepsWhatIsThereAndCoversEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    std::string out = "prefix\n";
    base64::append(out, bytes_of(all));
    ASSERT_EQ(out.substr(0, 7), "prefix\n");
    // 256 bytes make 85 full groups of three and one with a single byte, so 86 * 4 = 344
    // characters follow the 7 of the prefix.
    EXPECT_EQ(out.size(), 7 + 344u);
    auto back = base64::decode(std::string_view(out).substr(7));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), all);
}

// Beyond one call of the coder underneath: still one text, padded only at its very end.
TEST(Base64, LongInputsEncodeAsOneText) {
    std::vector<std::uint8_t> big((3 << 20) + 2);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
    const std::string text = base64::encode(big);
    EXPECT_EQ(text.size(), (big.size() + 2) / 3 * 4);
    // 3 << 20 divides by three, so the 2 extra bytes need exactly one '='. Finding the first '='
    // in the last place also rules out padding in the middle, as separately encoded pieces would
    // leave it.
    EXPECT_EQ(text.find('='), text.size() - 1);
    auto back = base64::decode(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == big);
}

// Each byte string has exactly one padded text; everything else is refused.
TEST(Base64, StrictDecodingRefusesEveryOtherText) {
    // "Zh==" and "Zm9=" have the right shape but set bits that decoding would drop: "Zg==" already
    // stands for the same byte as "Zh==". '-' and '_' belong to the URL-safe alphabet, and the
    // explicit length 4 keeps the NUL in the text.
    const std::string_view refused[] = {"Zg",
                                        "Zg=",
                                        "Zh==",
                                        "Zm9=",
                                        "Zm9v====",
                                        "Z===",
                                        "Zg==Zg==",
                                        "Zm9v\n",
                                        " Zm9v",
                                        "Zm-v",
                                        "Zm_v",
                                        "Zm9v=",
                                        std::string_view("Zm\0v", 4)};
    for (std::string_view text : refused)
        EXPECT_FALSE(base64::decode(text)) << text;
}

TEST(Base64, SecretDecodingSkipsOnlyWhatItIsToldAndKeepsThePaddingRule) {
    auto text_of = [](const std::optional<SecretBytes>& b) {
        return b ? std::string(b->view()) : std::string("(refused)");
    };
    using base64::Padding;
    // Padding::none forbids '=' rather than making it optional: "Zm9vYg" gives "foob", while the
    // same text with "==" is refused. The last argument lists the characters to skip, so a space
    // is refused when only "\n" is listed.
    EXPECT_EQ(text_of(base64::decode_secret("Zm9v\nYmFy\n", Padding::none, "\n")), "foobar");
    EXPECT_EQ(text_of(base64::decode_secret("Zm9vYg", Padding::none, "\n")), "foob");
    EXPECT_EQ(text_of(base64::decode_secret("Zm9vYg==", Padding::none, "\n")), "(refused)");
    EXPECT_EQ(text_of(base64::decode_secret("Zm9v\r\nYg==", Padding::required, "\r\n")), "foob");
    EXPECT_EQ(text_of(base64::decode_secret("Zm9v YmFy", Padding::none, "\n")), "(refused)");
    // The NUL is never taken for a skipped character.
    EXPECT_EQ(text_of(base64::decode_secret(std::string_view("Zm9v\0YmFy", 9), Padding::none, "\n")),
              "(refused)");
}

} // namespace
} // namespace tolvane
