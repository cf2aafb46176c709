/*
 * Exercises the handover of a vault's sync keys to a newly enrolled device. The keys are sealed to
 * the exchange key in the grant's enrollment, the envelope is put into the grant, the root key
 * signs the grant, and the device opens it with the pinned root key and its exchange secret. The
 * failure tests re-sign after their changes where needed, so that a refusal comes from the step
 * under test and not from the signature. Several others carry two faults at once to fix the order
 * of the checks.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_protocol;
using namespace tolvane::sync_protocol::testing;

namespace {

// A trusted device seals the sync keys of a vault to a new device's enrollment.
struct KeyTransfer : ::testing::Test {
    // The authorization half of these keys and root_key below come from the same seed. They must
    // agree, because opening refuses keys whose authorization secret doesn't belong to the pinned
    // root.
    SecretArray<64> sync_keys = keys_with(seed(0x11));
    std::string root_key = public_key(seed(0x11).span());
    Device new_device = device(0x22);

    // Bytes 0 to 31 are the content key, counting from 0xc0 to 0xdf so that a shifted or swapped
    // byte shows. Bytes 32 to 63 are the authorization secret.
    static SecretArray<64> keys_with(const SecretArray<32>& authorization_secret) {
        SecretArray<64> keys;
        for (std::size_t i = 0; i < 32; ++i) {
            keys[i] = static_cast<unsigned char>(0xc0 + i);
            keys[32 + i] = authorization_secret[i];
        }
        return keys;
    }

    // The envelope is left empty, so the grant has to be sealed before its transcript can be built
    // or signed.
    Grant grant(std::string grant_id = repeat("0d", 16), std::uint64_t epoch = 1) const {
        return Grant{std::move(grant_id), enrollment_for(new_device), epoch, KeyEnvelope{}};
    }

    // Sealing comes first because the signature covers the envelope. The signing key is fixed
    // whatever keys are passed, which lets a test sign another vault's keys.
    SignedGrant sealed(Grant g, const SecretArray<64>& keys) const {
        g.envelope = seal_keys(g, keys.span());
        return sign_grant(std::move(g), seed(0x11));
    }

    SyncKeys open(const SignedGrant& s) const {
        return open_keys(s, root_key, new_device.exchange_secret.span());
    }
};

} // namespace

TEST_F(KeyTransfer, RoundTripYieldsTheSealedKeys) {
    SignedGrant s = sealed(grant(), sync_keys);
    EXPECT_TRUE(valid_hex(s.grant.envelope.encapped_key, 32));
    // 64 bytes of keys plus the 16-byte tag make 80.
    EXPECT_TRUE(valid_hex(s.grant.envelope.ciphertext, 80));
    SyncKeys keys = open(s);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(keys.content_key[i], sync_keys[i]);
        EXPECT_EQ(keys.authorization_secret[i], sync_keys[32 + i]);
    }
    // And through the JSON form, as the new device receives it.
    SyncKeys again = open(SignedGrant::parse(s.to_json()));
    EXPECT_EQ(again.content_key, keys.content_key);
}

TEST_F(KeyTransfer, EverySealIsFresh) {
    Grant g = grant();
    KeyEnvelope first = seal_keys(g, sync_keys.span());
    KeyEnvelope second = seal_keys(g, sync_keys.span());
    EXPECT_NE(first.encapped_key, second.encapped_key);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    Grant g2 = g;
    g.envelope = first;
    g2.envelope = second;
    // The two envelopes differ because each seal makes a new ephemeral key, yet both lead to the
    // same content key.
    EXPECT_EQ(open(sign_grant(g, seed(0x11))).content_key, open(sign_grant(g2, seed(0x11))).content_key);
}

TEST_F(KeyTransfer, MovedEnvelopeDoesNotOpen) {
    SignedGrant original = sealed(grant(), sync_keys);
    // The first grant differs from the original in its id, the second in its epoch alone, 2 for 1.
    // Both are signed again below, so the signature passes and the refusal comes from the context
    // bound into the seal.
    for (auto moved : {grant(repeat("0e", 16)), grant(repeat("0d", 16), 2)}) {
        moved.envelope = original.grant.envelope;
        expect_error([&] { open(sign_grant(moved, seed(0x11))); }, "Key transfer failed");
    }
    // Another enrollment of the same device (a new request) is another context too.
    Grant other_request = grant();
    // This changes the enrollment's digest, and through it the grant's context.
    other_request.enrollment.request_id[0] = '9';
    other_request.envelope = original.grant.envelope;
    expect_error([&] { open(sign_grant(other_request, seed(0x11))); }, "Key transfer failed");
}

TEST_F(KeyTransfer, OnlyTheEnrolledDeviceOpens) {
    SignedGrant s = sealed(grant(), sync_keys);
    Device other = device(0x33);
    expect_error([&] { open_keys(s, root_key, other.exchange_secret.span()); }, "Key transfer failed");
}

TEST_F(KeyTransfer, ExchangeSecretLengthCheckedAfterTheGrant) {
    SignedGrant s = sealed(grant(), sync_keys);
    SecretBytes short_secret(31, 1), long_secret(33, 1);
    expect_error([&] { open_keys(s, root_key, short_secret); }, "Invalid exchange key");
    expect_error([&] { open_keys(s, root_key, long_secret); }, "Invalid exchange key");
    // Three faults are told apart by order: the pinned key is compared first, then the signature
    // is verified, and the secret's length is looked at last.
    SignedGrant unsigned_grant = s;
    unsigned_grant.signature = repeat("00", 64);
    expect_error([&] { open_keys(unsigned_grant, root_key, short_secret); }, "Invalid signature");
    expect_error([&] { open_keys(s, public_key(seed(0x12).span()), short_secret); },
                 "Vault authorization key changed");
}

TEST_F(KeyTransfer, SmallOrderExchangeKeyFailsTheSeal) {
    Grant g = grant();
    g.enrollment.exchange_public_key = repeat("00", 32);
    expect_error([&] { seal_keys(g, sync_keys.span()); }, "Key transfer failed");
    // A wrong length or letter case fails in hex decoding. The sentence isn't the enrollment's
    // own, because the enrollment is not validated until the context is built.
    g.enrollment.exchange_public_key = repeat("00", 31);
    expect_error([&] { seal_keys(g, sync_keys.span()); }, "Invalid hex field");
    g.enrollment.exchange_public_key = repeat("AB", 32);
    expect_error([&] { seal_keys(g, sync_keys.span()); }, "Invalid hex field");
}

// The HPKE setup comes before the grant's context: a grant wrong in both ways fails in the setup.
TEST_F(KeyTransfer, SetupFailsBeforeTheContextIsBuilt) {
    Grant g = grant(repeat("0d", 16), 0);
    g.enrollment.exchange_public_key = repeat("00", 32);
    expect_error([&] { seal_keys(g, sync_keys.span()); }, "Key transfer failed");
    // With a usable exchange key the setup passes, and the epoch of 0 that was there all along is
    // now reported.
    g.enrollment.exchange_public_key = new_device.exchange_public_key;
    expect_error([&] { seal_keys(g, sync_keys.span()); }, "Invalid grant fields");
}

// Errors from building the context keep their own sentence and are not folded into "Key transfer
// failed".
TEST_F(KeyTransfer, SealPassesContextErrorsOn) {
    Grant bad_epoch = grant(repeat("0d", 16), 0);
    expect_error([&] { seal_keys(bad_epoch, sync_keys.span()); }, "Invalid grant fields");
    Grant bad_enrollment = grant();
    bad_enrollment.enrollment.expires_at = 0;
    expect_error([&] { seal_keys(bad_enrollment, sync_keys.span()); }, "Invalid enrollment fields");
}

TEST_F(KeyTransfer, SmallOrderEncapsulationFailsTheOpen) {
    Grant g = grant();
    g.envelope = seal_keys(g, sync_keys.span());
    g.envelope.encapped_key = repeat("00", 32);
    // Signing after the swap makes the signature valid, and 64 hex digits are well formed, so it
    // is the receiver's setup that refuses.
    expect_error([&] { open(sign_grant(g, seed(0x11))); }, "Key transfer failed");
}

TEST_F(KeyTransfer, MalformedEnvelopeFailsTheGrantFirst) {
    // A malformed envelope cannot carry a valid signature: the grant's transcript refuses it first.
    Grant g = grant();
    g.envelope = seal_keys(g, sync_keys.span());
    SignedGrant s = sign_grant(g, seed(0x11));
    s.grant.envelope.ciphertext.resize(158);
    expect_error([&] { open(s); }, "Invalid key envelope");
    s.grant.envelope = g.envelope;
    s.grant.envelope.encapped_key[0] = 'A';
    expect_error([&] { open(s); }, "Invalid key envelope");
}

TEST_F(KeyTransfer, AnotherVaultsKeysAreRefused) {
    // Correctly signed by this vault's key, but carrying another vault's authorization secret.
    SignedGrant s = sealed(grant(), keys_with(seed(0x12)));
    // The signature and the decryption both succeed here. The mismatch can be found only by
    // comparing the opened secret with the pinned root key.
    expect_error([&] { open(s); }, "Transferred authorization key mismatch");
}
