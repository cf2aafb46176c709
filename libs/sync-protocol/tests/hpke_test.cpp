/*
 * Checks the HPKE layer against the published RFC 9180 vectors, then checks the limits this
 * protocol relies on. The vector tests climb in steps: key pairs derived from fixed input,
 * encapsulation and decapsulation to one shared secret, the key schedule, and last a whole message
 * sealed and opened. The remaining tests cover a second use of a context, small-order peers and
 * altered associated data, which fail with one common sentence. Compile-time checks at the end
 * hold the secret-bearing results to wiping types.
 */
#include "fixtures.hpp"
#include "hpke.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_protocol;
using namespace tolvane::sync_protocol::testing;

namespace {

// Takes containers that offer data() and size(), so plain arrays and the secret types can be
// compared with the vectors as lowercase hex.
template <class Bytes> std::string hx(const Bytes& bytes) {
    return hex::encode(std::span<const unsigned char>(bytes.data(), bytes.size()));
}

// std::copy does no bounds check, so the text must not decode to more bytes than a PublicKey
// holds; a shorter one would leave the tail unset.
hpke::PublicKey key(std::string_view text) {
    hpke::PublicKey out;
    auto bytes = h(text);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// RFC 9180, Appendix A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305, base mode.
namespace a21 {
const char* info = "4f6465206f6e2061204772656369616e2055726e";
// Input keying material, not a key: derive_key_pair turns it into the ephemeral pair in the next
// two constants. ikmR does the same for the recipient.
const char* ikmE = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
const char* pkEm = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
const char* skEm = "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
const char* ikmR = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
const char* pkRm = "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
const char* skRm = "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb";
const char* shared_secret = "0bb6202e9deea7bd6d04b1f90d84b28bfff86969887a6487502c23681ad6ccda";
const char* key = "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91";
const char* base_nonce = "5c4d98150661b848853b547f";
const char* aad0 = "436f756e742d30";
const char* pt = "4265617574792069732074727574682c20747275746820626561757479";
// 45 bytes: the 29 bytes of plaintext followed by the 16-byte Poly1305 tag.
const char* ct0 =
    "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28";
} // namespace a21

} // namespace

TEST(Hpke, Rfc9180A21DerivedKeyPairs) {
    auto ephemeral = hpke::derive_key_pair(h(a21::ikmE));
    EXPECT_EQ(hx(ephemeral.secret), a21::skEm);
    EXPECT_EQ(hx(ephemeral.public_key), a21::pkEm);
    auto recipient = hpke::derive_key_pair(h(a21::ikmR));
    EXPECT_EQ(hx(recipient.secret), a21::skRm);
    EXPECT_EQ(hx(recipient.public_key), a21::pkRm);
}

TEST(Hpke, Rfc9180A21EncapDecapAndKeySchedule) {
    // Passing the keying material fixes the ephemeral key, which would otherwise be random and
    // match no vector. The encapsulation is that key's public half.
    auto encapsulated = hpke::encap(key(a21::pkRm), h(a21::ikmE));
    EXPECT_EQ(hx(encapsulated.enc), a21::pkEm);
    EXPECT_EQ(hx(encapsulated.shared_secret), a21::shared_secret);

    auto skR = decode<32>(a21::skRm);
    auto decapsulated = hpke::decap(key(a21::pkEm), skR.span());
    EXPECT_EQ(hx(decapsulated), a21::shared_secret);

    // Runs on the decapsulated secret, so the receiver's path is followed from the encapsulation
    // to the final key and nonce.
    auto context = hpke::key_schedule(decapsulated.span(), h(a21::info));
    EXPECT_EQ(hx(context.key()), a21::key);
    EXPECT_EQ(hx(context.base_nonce()), a21::base_nonce);
}

TEST(Hpke, Rfc9180A21FirstMessage) {
    auto sender = hpke::setup_sender_with_ephemeral(key(a21::pkRm), h(a21::info), h(a21::ikmE));
    EXPECT_EQ(hx(sender.enc), a21::pkEm);
    EXPECT_EQ(hx(sender.context.seal(h(a21::aad0), h(a21::pt))), a21::ct0);

    auto skR = decode<32>(a21::skRm);
    auto receiver = hpke::setup_receiver(key(a21::pkEm), skR.span(), h(a21::info));
    EXPECT_EQ(hx(receiver.open(h(a21::aad0), h(a21::ct0))), a21::pt);
}

TEST(Hpke, ContextServesOneMessageOnly) {
    auto sender = hpke::setup_sender_with_ephemeral(key(a21::pkRm), h(a21::info), h(a21::ikmE));
    sender.context.seal(h(a21::aad0), h(a21::pt));
    // The inputs are unchanged and would seal again if the context allowed it. Sealing twice under
    // one key and nonce would break ChaCha20Poly1305.
    expect_error([&] { sender.context.seal(h(a21::aad0), h(a21::pt)); }, "Key transfer failed");
}

// X25519 with a small-order point gives a result that doesn't depend on the secret key, so both
// the sender's and the receiver's setup must stop before a context exists.
TEST(Hpke, SmallOrderPeerFailsSetup) {
    hpke::PublicKey zero{};
    expect_error([&] { hpke::setup_sender(zero, {}); }, "Key transfer failed");
    auto skR = decode<32>(a21::skRm);
    expect_error([&] { hpke::setup_receiver(zero, skR.span(), {}); }, "Key transfer failed");
}

TEST(Hpke, OpenRefusesOtherAssociatedData) {
    auto skR = decode<32>(a21::skRm);
    auto receiver = hpke::setup_receiver(key(a21::pkEm), skR.span(), h(a21::info));
    // The associated data differs from aad0 in its last byte alone, 31 for 30. The setup succeeds,
    // and it is the tag check that refuses.
    expect_error([&] { receiver.open(h("436f756e742d31"), h(a21::ct0)); }, "Key transfer failed");
}

// The HPKE intermediates are held in wiping storage on every path, errors included.
static_assert(std::is_same_v<decltype(hpke::KeyPair::secret), SecretArray<32>>);
static_assert(std::is_same_v<decltype(hpke::Encapsulated::shared_secret), SecretArray<32>>);
// decltype doesn't evaluate its operand, so decap is never called and the null span is never read.
static_assert(std::is_same_v<decltype(hpke::decap(hpke::PublicKey{},
                                                  std::span<const unsigned char, 32>(
                                                      static_cast<const unsigned char*>(nullptr), 32))),
                             SecretArray<32>>);
static_assert(std::is_same_v<decltype(std::declval<hpke::Context&>().open({}, {})), SecretBytes>);
