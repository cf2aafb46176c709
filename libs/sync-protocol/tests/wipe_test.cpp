/*
 * Checks that key transfer leaves no secret bytes in heap blocks it releases, both when it
 * succeeds and when it fails. Each test prepares its inputs outside the watch and runs the
 * operations inside it, so that the objects holding secrets are also destroyed while blocks are
 * being searched. The expected count is zero. The first test covers the HPKE layer with known
 * values, the second the sealing, signing and opening of sync keys built on marker texts.
 */
#include "fixtures.hpp"
#include "tolvane/testing/heap_watch.hpp"

#include <gtest/gtest.h>

// Wiping checks: while a check watches, every heap block given back is searched for the raw bytes of the
// secrets in play.
namespace {

// Counts the released blocks that still held one of `secrets` while `f` ran.
template <class F> int leaks_while(const std::vector<std::vector<unsigned char>>& secrets, F&& f) {
    // The search is for the given byte strings as they are, so a secret that is missing from the
    // list, or held in another form such as hex, is not counted.
    return tolvane::testing::released_blocks_holding(secrets, f);
}

} // namespace

using namespace tolvane;
using namespace tolvane::sync_protocol;
using namespace tolvane::sync_protocol::testing;

namespace {

std::vector<unsigned char> raw(std::string_view text) {
    return {text.begin(), text.end()};
}

// The text must not decode to more bytes than the key holds, because the copy sets no bound of its
// own.
hpke::PublicKey key(std::string_view text) {
    hpke::PublicKey out;
    auto bytes = h(text);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

} // namespace

TEST(Wiping, HpkeIntermediatesNeverReachReleasedMemory) {
    // RFC 9180 A.2.1, where the ephemeral secret, shared secret, key and nonce are known.
    std::vector<std::vector<unsigned char>> secrets = {
        h("f4ea2ecb740cb31bee828acf969673a370ce3813cb55ff4c6f2739cb94dd0d96"), // ephemeral secret
        h("0bb6202e9deea7bd6d04b1f90d84b28bfff86969887a6487502c23681ad6ccda"), // shared secret
        h("5b91a9d7700eb95d3494d6050e41a1c799f041d1610f40f2c4b5d7f4fb1e67b4"), // key schedule secret
        h("ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91"), // key
        h("5c4d98150661b848853b547f"),                                         // base nonce
        raw("Beauty is truth, truth beauty"),                                  // the opened plaintext
    };
    auto recipient = key("4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");
    auto enc = key("1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
    auto secret = decode<32>("8057e45d9b07b6bd78cdc931b18be2d6f2edcef4624d66955a380dc772046638");
    auto info = h("4f6465206f6e2061204772656369616e2055726e");
    auto ikm = h("909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b");
    auto aad = h("436f756e742d30");
    auto other_aad = h("436f756e742d31");
    auto plaintext = raw("Beauty is truth, truth beauty");
    // Declared outside the watch because the failure checks below reuse the message sealed in the
    // first run.
    std::vector<unsigned char> sealed;

    EXPECT_EQ(leaks_while(secrets,
                          [&] {
                              // Fixed key material makes the ephemeral secret repeatable, which is
                              // what allows the intermediates to be listed in advance.
                              auto sender = hpke::setup_sender_with_ephemeral(recipient, info, ikm);
                              sealed = sender.context.seal(aad, plaintext);
                              // Uses the fixed enc instead of the sender's own output, so opening
                              // works only if the sender derived the matching ephemeral key.
                              auto receiver = hpke::setup_receiver(enc, secret.span(), info);
                              EXPECT_EQ(receiver.open(aad, sealed).size(), plaintext.size());
                          }),
              0);
    // The failure paths: authentication fails, the context is used twice, the peer key is of small order.
    EXPECT_EQ(leaks_while(secrets,
                          [&] {
                              auto receiver = hpke::setup_receiver(enc, secret.span(), info);
                              expect_error([&] { receiver.open(other_aad, sealed); }, "Key transfer failed");
                              // These inputs opened in the first run, so here only the failed
                              // attempt before can be the cause: one use spends the context, even
                              // if it fails.
                              expect_error([&] { receiver.open(aad, sealed); }, "Key transfer failed");
                              expect_error([&] { hpke::setup_sender_with_ephemeral({}, info, ikm); },
                                           "Key transfer failed");
                          }),
              0);
}

TEST(Wiping, SyncKeysNeverReachReleasedMemory) {
    // This text and the two below are exactly 32 bytes long, which the copies rely on: payload
    // puts one at offset 0 and the other at offset 32 of a 64-byte array without checking lengths.
    const std::string content = "SYNCKEYMARK-content-key-32bytes!";
    const std::string authorization = "AUTHSECRETMARK-auth-secret-32by!";
    const std::string foreign = "FOREIGNMARK-other-vault-secret!!";
    auto payload = [](std::string_view first, std::string_view second) {
        SecretArray<64> out;
        std::copy(first.begin(), first.end(), out.data());
        std::copy(second.begin(), second.end(), out.data() + 32);
        return out;
    };
    SecretArray<64> keys = payload(content, authorization);
    SecretArray<64> foreign_keys = payload(content, foreign);
    SecretArray<32> root;
    // The signing root is made from the same bytes as the authorization half of the payload, so
    // the transferred key matches root_key. The foreign payload breaks just this match.
    std::copy(authorization.begin(), authorization.end(), root.data());
    const std::string root_key = public_key(root.span());
    Device d = device(0x22);
    Device other = device(0x33);
    Grant grant{repeat("0d", 16), enrollment_for(d), 1, KeyEnvelope{}};
    Grant moved = grant;
    moved.epoch = 2;

    EXPECT_EQ(
        leaks_while(
            {raw(content), raw(authorization), raw(foreign)},
            [&] {
                Grant g = grant;
                // The envelope has to be in place before signing, since the grant is signed
                // together with it.
                g.envelope = seal_keys(g, keys.span());
                SignedGrant s = sign_grant(g, root);
                SyncKeys opened = open_keys(s, root_key, d.exchange_secret.span());
                // The first letter of the content marker shows that the halves were not swapped.
                EXPECT_EQ(opened.content_key[0], 'S');
                expect_error([&] { open_keys(s, root_key, other.exchange_secret.span()); },
                             "Key transfer failed");
                // This envelope opens for the right device, and the mismatch shows only after
                // decryption, so the failure path has both decrypted halves to wipe.
                Grant f = grant;
                f.envelope = seal_keys(f, foreign_keys.span());
                expect_error([&] { open_keys(sign_grant(f, root), root_key, d.exchange_secret.span()); },
                             "Transferred authorization key mismatch");
                // An envelope sealed for epoch 1 is placed in a grant for epoch 2 and signed
                // afresh. The signature fits, yet opening fails, because the sealing is tied to
                // the grant's epoch.
                moved.envelope = g.envelope;
                expect_error([&] { open_keys(sign_grant(moved, root), root_key, d.exchange_secret.span()); },
                             "Key transfer failed");
            }),
        0);
}
