#pragma once

#include "hpke.hpp"
#include "tolvane/sync_protocol/sync_protocol.hpp"

#include <gtest/gtest.h>
#include <string>

namespace tolvane::sync_protocol::testing {

inline std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// The bytes of a hex text known to be well formed (test vectors).
inline std::vector<unsigned char> h(std::string_view text) {
    return *hex::decode(text);
}

// A 32-byte secret of one repeated byte: deterministic keys for the fixtures.
inline SecretArray<32> seed(unsigned char b) {
    SecretArray<32> out;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = b;
    return out;
}

// One device: its Ed25519 signing seed and its X25519 exchange pair, derived deterministically.
struct Device {
    SecretArray<32> signing_secret;
    std::string signing_public_key;
    SecretArray<32> exchange_secret;
    std::string exchange_public_key;
};

inline Device device(unsigned char b) {
    Device d;
    d.signing_secret = seed(b);
    d.signing_public_key = public_key(d.signing_secret.span());
    auto ikm = seed(static_cast<unsigned char>(b + 0x40));
    auto pair = hpke::derive_key_pair(ikm.span());
    d.exchange_secret = std::move(pair.secret);
    d.exchange_public_key = hex::encode(pair.public_key);
    return d;
}

// Literal fields, independent of any key derivation: the golden transcripts use these.
inline Enrollment golden_enrollment() {
    return Enrollment{"00112233445566778899aabbccddeeff",
                      "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
                      "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf",
                      "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
                      repeat("5a", 32),
                      repeat("6b", 32),
                      1767225600};
}

inline Enrollment enrollment_for(const Device& d, std::string vault_id = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf") {
    Enrollment e = golden_enrollment();
    e.vault_id = std::move(vault_id);
    e.signing_public_key = d.signing_public_key;
    e.exchange_public_key = d.exchange_public_key;
    return e;
}

inline KeyEnvelope placeholder_envelope() {
    return KeyEnvelope{repeat("e1", 32), repeat("c2", 80)};
}

inline SignedGrant sign_grant(Grant grant, const SecretArray<32>& root_secret) {
    SignedGrant out{std::move(grant), public_key(root_secret.span()), ""};
    out.signature = sign(root_secret.span(), out.grant.transcript());
    return out;
}

// Expects `f` to throw a tolvane::Error whose outermost sentence is `sentence`.
template <class F> void expect_error(F&& f, std::string_view sentence) {
    try {
        f();
        ADD_FAILURE() << "expected \"" << sentence << "\", got success";
    } catch (const Error& e) {
        EXPECT_EQ(e.sentence(), sentence) << e.full();
    }
}

// Expects a reader failure whose message contains `part`.
template <class F> void expect_error_containing(F&& f, std::string_view part) {
    try {
        f();
        ADD_FAILURE() << "expected an error containing \"" << part << "\", got success";
    } catch (const Error& e) {
        EXPECT_NE(e.sentence().find(part), std::string::npos) << e.full();
    }
}

} // namespace tolvane::sync_protocol::testing
