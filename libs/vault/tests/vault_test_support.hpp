#pragma once

#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/testing/files.hpp"
#include "tolvane/vault/crypto.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vault_test {

// The outermost sentence of the tolvane::Error that `f` throws; "" when it returns normally.
template <class F> std::string error_of(F&& f) {
    try {
        f();
    } catch (const tolvane::Error& e) {
        return e.what();
    }
    return "";
}

using tolvane::testing::read_file;

// The committed vault that every build must open.
inline constexpr const char* kGoldenPassphrase = "golden vault passphrase";
inline constexpr const char* kGoldenRecovery =
    "recovery-v1:5b7a5812693b6689aa6b6aab316f885a:"
    "b165b4b45387c7592e0d6fc99218e49fc8952549244df0045291c0fe5ec5e3ed";
inline constexpr const char* kEmptyDocument =
    R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[],"layouts":[]})";

inline std::string golden_bytes() {
    return read_file(std::string(TOLVANE_VAULT_FIXTURES) + "/golden-vault.json");
}

// Twelve two-byte letters: the shortest passphrase a new vault accepts, in 24 bytes.
inline constexpr const char* kSamplePassphrase = "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2"
                                                 "\xc3\xa4\xc3\xae\xc3\xaf\xc3\xb4\xc3\xb6\xc3\xbc";

struct SampleVault {
    std::string bytes;
    std::string recovery;
};

// A vault that opens with its recovery key only, built without Argon2id (which costs about 0.2 s): its
// passphrase wrap is random bytes. Every other part is what `create` writes.
inline SampleVault quick_vault(std::string_view plaintext = kEmptyDocument) {
    using namespace tolvane;
    using namespace tolvane::vault::crypto;
    auto random_hex = [](std::size_t n) {
        SecretBytes b(n);
        fill_random(b);
        return hex::encode(b);
    };
    SecretBytes root(kKeySize), secret(kKeySize);
    fill_random(root);
    fill_random(secret);
    Envelope e;
    e.id = random_hex(kIdSize);
    e.passphrase.salt = random_hex(kSaltSize);
    e.passphrase.nonce = random_hex(kNonceSize);
    e.passphrase.ciphertext = random_hex(kKeySize + kTagSize);
    e.recovery =
        encrypt(derive(secret, e.id, RECOVERY_WRAP_PURPOSE), wrap_aad(e, RECOVERY_WRAP_PURPOSE), root.view());
    e.payload = encrypt(derive(root, e.id, PAYLOAD_KEY_INFO), payload_aad(e), plaintext);
    return {serialize(e), "recovery-v1:" + e.id + ":" + hex::encode(secret)};
}

// One such vault per test process.
inline const SampleVault& sample_vault() {
    static const SampleVault vault = quick_vault();
    return vault;
}

// Replaces the first `from` in `text` (which must be there) by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace vault_test
