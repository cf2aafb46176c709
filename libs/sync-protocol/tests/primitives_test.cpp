/*
 * Checks the primitives the protocol messages are built from: strict lowercase hex, canonical JSON
 * string arrays, decimal text, SHA-256 digests, Ed25519 signatures, X25519 key pairs, random
 * draws, self-wiping secrets and the tag table. Refusals are matched by their sentence, so both
 * the wording and the order of the checks inside verify are pinned here. Published vectors and
 * direct libsodium calls supply expected values that do not come from the library under test. The
 * static_asserts guard the storage types at compile time, before a test runs.
 */
#include "fixtures.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sodium.h>
#include <sstream>

using namespace tolvane;
using namespace tolvane::sync_protocol;
using namespace tolvane::sync_protocol::testing;

// The second argument of valid_hex counts bytes, so 16 asks for exactly 32 characters. The bad
// samples for uppercase, 0x and the space keep that length, so only the character check can refuse
// them.
TEST(Hex, ValidHexIsExactLowercase) {
    const std::string id = "00112233445566778899aabbccddeeff";
    EXPECT_TRUE(valid_hex(id, 16));
    EXPECT_FALSE(valid_hex("00112233445566778899aabbccddeefF", 16));
    EXPECT_FALSE(valid_hex("0x112233445566778899aabbccddeeff", 16));
    // One digit short (31) and one too many (33) both fail, as no prefix or odd length is
    // tolerated.
    EXPECT_FALSE(valid_hex(id.substr(1), 16));
    EXPECT_FALSE(valid_hex(id + "0", 16));
    EXPECT_FALSE(valid_hex("00112233445566778899aabbccddee f", 16));
    // A width of zero is matched by the empty string and by nothing longer.
    EXPECT_TRUE(valid_hex("", 0));
    EXPECT_FALSE(valid_hex("00", 0));
}

TEST(Hex, DecodeRefusesUppercaseAndWrongLength) {
    auto key = decode<32>(repeat("0f", 32));
    EXPECT_EQ(key[0], 0x0f);
    EXPECT_EQ(key[31], 0x0f);
    expect_error([] { decode<32>(repeat("AB", 32)); }, "Invalid hex field");
    expect_error([] { decode<32>(repeat("ab", 31)); }, "Invalid hex field");
    // 64 digits are well formed for 32 bytes, but decode<64> needs 128, so the template argument
    // decides the length.
    expect_error([] { decode<64>(repeat("ab", 32)); }, "Invalid hex field");
}

TEST(Array, CanonicalEncodingAndEscaping) {
    EXPECT_EQ(array({"ab", "12"}), R"(["ab","12"])");
    // Two brackets, four quotes, one comma and four characters of content make 11.
    EXPECT_EQ(array({"ab", "12"}).size(), 11u);
    EXPECT_EQ(array({""}), R"([""])");
    EXPECT_EQ(array(std::vector<std::string>{}), "[]");
    EXPECT_EQ(array({"a\"b"}), R"(["a\"b"])");
    EXPECT_EQ(array({"a\\b"}), R"(["a\\b"])");
    EXPECT_EQ(array({"\b\t\n\f\r"}), R"(["\b\t\n\f\r"])");
    // The explicit length is needed because the leading NUL would otherwise end the string at
    // once.
    EXPECT_EQ(array({std::string_view("\x00\x1f\x0b", 3)}), R"(["\u0000\u001f\u000b"])");
    // The solidus, DEL and everything beyond ASCII stay as they are.
    EXPECT_EQ(array({"/\x7f\xc3\xa9\xf0\x9f\x94\x91"}), "[\"/\x7f\xc3\xa9\xf0\x9f\x94\x91\"]");
    // A JSON text inside an element keeps its meaning when decoded again.
    std::string inner = array({"x", "y"});
    EXPECT_EQ(array({inner}), R"(["[\"x\",\"y\"]"])");
}

// The values straddle the signed limit: 2^63-2, 2^63-1 and 2^64-1. A conversion through a signed
// 64-bit type would print the last one as -1.
TEST(Decimal, PlainDigitsAtTheLimits) {
    EXPECT_EQ(decimal(0), "0");
    EXPECT_EQ(decimal(10), "10");
    EXPECT_EQ(decimal(9223372036854775806ULL), "9223372036854775806");
    EXPECT_EQ(decimal(9223372036854775807ULL), "9223372036854775807");
    EXPECT_EQ(decimal(18446744073709551615ULL), "18446744073709551615");
}

TEST(Digest, Sha256OfKnownInput) {
    EXPECT_EQ(digest(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

namespace {

// The fields are hex text, the message included: "72" means the single byte 'r'.
struct SignatureVector {
    std::string seed, public_key, message, signature;
};

// RFC 8032, section 7.1, tests 1 and 2.
const SignatureVector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bb"
     "e24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302"
     "aeeb00d291612bb0c00"},
};

// The eight canonical encodings of points whose order divides the cofactor.
const char* kSmallOrder[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

// S + L, the same scalar modulo the group order but not canonical.
std::string with_non_canonical_s(const std::string& signature_hex) {
    // L in little-endian order, lowest byte first, which is how Ed25519 stores S.
    static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // The decoded value is dereferenced unchecked, so callers must pass valid hex of a full
    // 64-byte signature.
    auto bytes = *hex::decode(signature_hex);
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // A signature is R followed by S, 32 bytes each, so S starts at byte 32. For the second
        // vector S begins 08 5a: 0x08 + 0xed gives 0xf5 with no carry, then 0x5a + 0xd3 gives
        // 0x12d, which stores 0x2d and carries 1.
        unsigned sum = bytes[32 + i] + kOrder[i] + carry;
        bytes[32 + i] = static_cast<unsigned char>(sum & 0xff);
        carry = sum >> 8;
    }
    // With S below L the sum stays under 2^254, so no carry is left over after the last byte.
    return hex::encode(bytes);
}

} // namespace

// The secret passed to sign is the 32-byte seed. Ed25519 signing uses no randomness, which is why
// the whole signature can be compared with the published one.
TEST(Signatures, Rfc8032Vectors) {
    for (const auto& v : kRfc8032) {
        auto secret = decode<32>(v.seed);
        auto message = *hex::decode(v.message);
        EXPECT_EQ(public_key(secret.span()), v.public_key);
        EXPECT_EQ(sign(secret.span(), Message(message)), v.signature);
        EXPECT_NO_THROW(verify(v.public_key, Message(message), v.signature));
    }
}

TEST(Signatures, SigningIsDeterministicAndVerifies) {
    auto secret = seed(7);
    std::string message = array({"tag", "value"});
    std::string first = sign(secret.span(), message);
    EXPECT_EQ(first, sign(secret.span(), message));
    EXPECT_EQ(first.size(), 128u);
    EXPECT_NO_THROW(verify(public_key(secret.span()), message, first));
}

TEST(Signatures, VerifyTellsEachFaultApart) {
    // The second vector is used because its message is not empty, so a different message can be
    // tried against the same signature.
    const auto& v = kRfc8032[1];
    auto message = *hex::decode(v.message);
    std::string other_message = "\x73";
    std::string upper = v.signature;
    // Uppercase hex is refused as a malformed field before any curve arithmetic happens.
    upper[0] = 'A';

    struct Case {
        std::string key;
        std::string message;
        std::string signature;
        const char* sentence;
    };
    // Each row departs from a valid triple in one argument, and the sentence tells which check
    // stopped it: hex form, decoding of the key as a point, or the signature itself. The last
    // undecodable key, ec ff...ff, is y = -1 with the sign bit set, where x is again 0.
    std::vector<Case> cases = {
        {v.public_key.substr(2), "r", v.signature, "Invalid hex field"},
        {"3D4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "r", v.signature,
         "Invalid hex field"},
        // y = 2 has no x on the curve.
        {"0200000000000000000000000000000000000000000000000000000000000000", "r", v.signature,
         "signature error"},
        // y = p: a non-canonical encoding.
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "r", v.signature,
         "signature error"},
        // x = 0 with the sign bit set.
        {"0100000000000000000000000000000000000000000000000000000000000080", "r", v.signature,
         "signature error"},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "r", v.signature,
         "signature error"},
        {v.public_key, "r", upper, "Invalid hex field"},
        {v.public_key, "r", v.signature.substr(0, 126), "Invalid hex field"},
        {v.public_key, "r", with_non_canonical_s(v.signature), "Invalid signature"},
        {v.public_key, other_message, v.signature, "Invalid signature"},
        {v.public_key, "r", repeat("00", 64), "Invalid signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " / " + c.signature);
        // The marker "r" is replaced by the vector's own message; other texts are used as written.
        std::string m = c.message == "r" ? std::string(message.begin(), message.end()) : c.message;
        expect_error([&] { verify(c.key, m, c.signature); }, c.sentence);
    }
    // A small-order key is refused before the signature is looked at, even a malformed one.
    for (const char* key : kSmallOrder) {
        SCOPED_TRACE(key);
        expect_error([&] { verify(key, "anything", "not a signature"); }, "Weak signing key");
    }
    // The untouched triple must verify, otherwise the refusals above would prove nothing.
    EXPECT_NO_THROW(verify(v.public_key, Message(message), v.signature));
}

TEST(Signatures, MixedOrderKeyIsNotWeak) {
    // A prime-order key plus a point of order 8 is a valid, non-weak encoding; the strict check then refuses
    // the signature made under the original key.
    const auto& v = kRfc8032[0];
    auto a = *hex::decode(v.public_key);
    auto t = *hex::decode(kSmallOrder[2]);
    std::array<unsigned char, 32> mixed;
    // libsodium returns 0 on success. The check is fatal because mixed would hold no usable point
    // after a failure.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), a.data(), t.data()), 0);
    expect_error([&] { verify(hex::encode(mixed), std::string_view(""), v.signature); }, "Invalid signature");
}

TEST(Keys, ExchangeKeypairsAreFreshX25519Pairs) {
    auto first = exchange_keypair();
    auto second = exchange_keypair();
    EXPECT_TRUE(valid_hex(first.public_key, 32));
    EXPECT_TRUE(valid_hex(second.public_key, 32));
    EXPECT_NE(first.public_key, second.public_key);
    std::array<unsigned char, 32> derived;
    // Deriving the public half again from the secret proves that the two belong together; valid
    // hex alone would not.
    crypto_scalarmult_curve25519_base(derived.data(), first.secret.data());
    EXPECT_EQ(hex::encode(derived), first.public_key);
}

// Two equal 16-byte draws have a chance of 2^-128, so a match here means a broken generator rather
// than bad luck.
TEST(Keys, RandomDrawsDiffer) {
    auto a = random<16>();
    auto b = random<16>();
    EXPECT_FALSE(a == b);
    EXPECT_EQ(random<24>().size(), 24u);
    EXPECT_EQ(random<64>().size(), 64u);
}

TEST(Keys, SecretArraysCompareByEveryByte) {
    const SecretArray<32> key = seed(0x11);
    SecretArray<32> copy = key;
    EXPECT_TRUE(copy == key);
    // First, middle and last byte are tried with a single flipped bit (0x11 becomes 0x91), so a
    // comparison that stops early or skips the end is caught.
    for (std::size_t at : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
        SecretArray<32> changed = key;
        changed[at] ^= 0x80;
        EXPECT_FALSE(changed == key) << at;
        EXPECT_TRUE(changed != key) << at;
    }
}

TEST(Wiping, SecretArrayZeroesOnReleaseAndMove) {
    alignas(SecretArray<32>) unsigned char storage[sizeof(SecretArray<32>)];
    // Placement new keeps the bytes in a buffer that outlives the object, so they can be inspected
    // after the destructor is called by hand.
    auto* secret = new (storage) SecretArray<32>(seed(0xaa));
    EXPECT_EQ((*secret)[5], 0xaa);
    secret->~SecretArray<32>();
    for (unsigned char b : storage)
        EXPECT_EQ(b, 0);

    SecretArray<32> source = seed(0x5c);
    SecretArray<32> target = std::move(source);
    EXPECT_EQ(target[0], 0x5c);
    // Moving has to copy the bytes and then clear the source, since the array holds them inside
    // the object.
    for (std::size_t i = 0; i < source.size(); ++i)
        EXPECT_EQ(source[i], 0); // NOLINT(bugprone-use-after-move)
}

// Every secret the protocol hands out or keeps in between lives in storage that wipes itself.
static_assert(std::is_same_v<decltype(ExchangeKeypair::secret), SecretArray<32>>);
static_assert(std::is_same_v<decltype(SyncKeys::content_key), SecretArray<32>>);
static_assert(std::is_same_v<decltype(SyncKeys::authorization_secret), SecretArray<32>>);
static_assert(std::is_same_v<decltype(random<64>()), SecretArray<64>>);
// decltype does not evaluate the call, so the argument is never decoded and only the return type
// counts.
static_assert(std::is_same_v<decltype(decode<64>("")), SecretArray<64>>);

TEST(Tags, JsonFileMatchesHeaderAndAllDiffer) {
    std::ifstream file(TOLVANE_SYNC_TAGS_JSON);
    ASSERT_TRUE(file) << TOLVANE_SYNC_TAGS_JSON;
    std::stringstream text;
    text << file.rdbuf();
    json::Value table = json::parse(text.str());
    ASSERT_TRUE(table.is_object());
    // The JSON table has one entry more than kAll; ownerRole is compared on its own at the end.
    EXPECT_EQ(table.size(), tags::kAll.size() + 1);
    std::set<std::string_view> distinct;
    for (const auto& [name, value] : tags::kAll) {
        SCOPED_TRACE(std::string(name));
        ASSERT_TRUE(table.contains(name));
        EXPECT_EQ(table[std::string(name)], std::string(value));
        distinct.insert(value);
        // Accepts 0x21 to 0x7e, so a tag contains no space, control character or non-ASCII byte.
        for (char c : value)
            EXPECT_TRUE(c > 0x20 && c < 0x7f);
    }
    // Duplicates collapse in the set, so equal sizes mean that no two tags share a value.
    EXPECT_EQ(distinct.size(), tags::kAll.size());
    EXPECT_EQ(table["ownerRole"], std::string(tags::kOwnerRole));
}
