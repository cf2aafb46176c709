/*
 * Checks the HKDF functions against published SHA-256 vectors and at the upper limit of their
 * output. Each vector is decoded from hex, run through extract and expand separately, then through
 * derive in one call, so a fault in either step or in their combination shows up apart.
 */
#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/hkdf.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

std::vector<unsigned char> bytes(std::string_view hex_text) {
    // The result is dereferenced without a check, so the argument must be valid lowercase hex, as
    // the constants below are.
    return *hex::decode(hex_text);
}

struct Rfc5869Case {
    const char* name;
    const char* ikm;
    const char* salt;
    const char* info;
    // In bytes: 42 needs two hash blocks of 32 with the second cut to 10, and 82 needs three with
    // the last cut to 18.
    std::size_t length;
    const char* prk;
    const char* okm;
};

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256).
const Rfc5869Case kCases[] = {
    {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9", 42, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"long inputs",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
     "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
     "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32"
     "75600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

} // namespace

TEST(Hkdf, Rfc5869Vectors) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto ikm = bytes(c.ikm), salt = bytes(c.salt), info = bytes(c.info);
        // extract takes the salt first, derive the key material first; swapping them would still
        // compile.
        SecretBytes prk = hkdf::extract(salt, ikm);
        EXPECT_EQ(hex::encode(prk), c.prk);
        EXPECT_EQ(hex::encode(hkdf::expand(prk, info, c.length)), c.okm);
        EXPECT_EQ(hex::encode(hkdf::derive(ikm, salt, info, c.length)), c.okm);
    }
}

TEST(Hkdf, RefusesOutputBeyond255Blocks) {
    SecretBytes prk(32, 7);
    // The block counter is one byte, so the output ends after 255 blocks of 32 bytes. The limit
    // itself must still work, and one byte more must throw.
    EXPECT_EQ(hkdf::expand(prk, {}, hkdf::kMaxOutput).size(), hkdf::kMaxOutput);
    try {
        hkdf::expand(prk, {}, hkdf::kMaxOutput + 1);
        FAIL() << "expected a failure";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Key derivation failed");
    }
}
