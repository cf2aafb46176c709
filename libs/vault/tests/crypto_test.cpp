/*
 * Checks the vault cryptography from single primitives up to whole vaults: key derivation and the
 * cipher against fixed answers, then parsing, opening, resealing and local blobs. Most tests take
 * a valid vault, change one thing in its text or in its parsed envelope, and compare the refusal's
 * exact sentence, so a reworded message or a reordered check fails here. Opened vaults move
 * through revisions in two steps: reseal produces the next file's bytes, and advance adopts them.
 * Several tests open the same sample bytes more than once, to compare independent openings or to
 * keep one of them at an older revision.
 */
#include "tolvane/common/hex.hpp"
#include "tolvane/vault/crypto.hpp"
#include "tolvane/vault/records.hpp"
#include "vault_test_support.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace tolvane;
using namespace tolvane::vault::crypto;
using vault_test::error_of;
using vault_test::replaced;
using vault_test::sample_vault;

namespace {

// The input must itself parse. Serializing does not validate, so `change` can leave values that
// parse refuses, such as a short id, and the caller sees that refusal when it reads the result.
std::string with_envelope(const std::string& bytes, const std::function<void(Envelope&)>& change) {
    Envelope envelope = parse(bytes);
    change(envelope);
    return serialize(envelope);
}

// A different lowercase hex digit at `at`.
void flip(std::string& hex_text, std::size_t at = 0) {
    // Any digit but '0' becomes '0', and '0' becomes '1'. Length and alphabet stay valid, so a
    // flipped field still parses and the failure has to come from decryption.
    hex_text[at] = hex_text[at] == '0' ? '1' : '0';
}

// The filler 'a' is itself a lowercase hex digit, so text ending in hex gets a wrong length but no
// wrong character.
std::string lengthen(std::string s, std::size_t extra) {
    return s + std::string(extra, 'a');
}

// The result is dereferenced without a check, so callers must pass well-formed hex.
SecretBytes bytes_of(std::string_view hex_text) {
    return *hex::decode_secret(hex_text);
}

} // namespace

// Only the salt is set, so the match also pins the default parameters of PasswordWrap: -m 16 means
// 2^16 = 65536 KiB, with 3 passes and 1 lane.
TEST(Crypto, Argon2idMatchesTheReferenceToolAndWaitsForTheGate) {
    // printf password | argon2 somesalt12345678 -id -t 3 -m 16 -p 1 -l 32 -r (Debian's argon2 package)
    PasswordWrap wrap;
    // The tool takes the 16 salt characters as raw bytes, while the wrap stores them as 32 hex
    // digits.
    wrap.salt = hex::encode(std::string_view("somesalt12345678"));
    std::atomic<bool> done{false};
    std::string key;
    // Taken before the thread starts, so the derivation cannot slip through ahead of the lock.
    std::unique_lock hold(kdf_gate());
    // `key` is a plain string written by the thread and read after join. `done` is read while the
    // thread still runs, so it has to be atomic.
    std::thread derivation([&] {
        key = hex::encode(password_key("password", wrap));
        done = true;
    });
    // A slow machine cannot cause a false failure here: as long as the gate blocks the derivation,
    // `done` stays false however long the wait lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "a derivation ran while another held the gate";
    // Must come before join: the thread is waiting for this gate, and joining while holding it
    // would deadlock.
    hold.unlock();
    derivation.join();
    EXPECT_EQ(key, "546b74c705111461412224204164aa4d03739825f3d0b90a9061bbcc3af04ff9");
}

// The wrap starts out valid, with a salt of 32 hex digits, and each case spoils one thing so that
// the sentence identifies the check.
TEST(Crypto, PasswordKeyRefusesBadInputBeforeDeriving) {
    PasswordWrap wrap;
    wrap.salt = std::string(32, 'a');
    EXPECT_EQ(error_of([&] { password_key(std::string(1025, 'x'), wrap); }), "Passphrase too long");
    PasswordWrap odd = wrap;
    odd.iterations = 4;
    EXPECT_EQ(error_of([&] { password_key("x", odd); }), "Unsupported KDF parameters");
    // Starts again from the valid wrap; otherwise the iteration count of 4 would still be there
    // and could be refused instead of the salt.
    odd = wrap;
    odd.salt = std::string(30, 'a');
    EXPECT_EQ(error_of([&] { password_key("x", odd); }), "Invalid encrypted field length");
    // 31 + 1 = 32 digits, so the length is right and the capital letter alone causes the refusal.
    odd.salt = std::string(31, 'a') + "A";
    EXPECT_EQ(error_of([&] { password_key("x", odd); }), "Invalid lowercase hex encoding");
}

TEST(Crypto, XChaCha20Poly1305KnownAnswer) {
    // draft-irtf-cfrg-xchacha, appendix A.3.1.
    const SecretBytes key = bytes_of("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
    const std::string aad("\x50\x51\x52\x53\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7", 12);
    // The nonce is 24 bytes as 48 hex digits. The second field is the ciphertext with its 16-byte
    // tag appended, which is the layout decrypt expects.
    const Ciphertext sealed{"404142434445464748494a4b4c4d4e4f5051525354555657",
                            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa644"
                            "0bf3a82f4eda7e39ae64c6"
                            "708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b238"
                            "3565d3fff921f9664c9763"
                            "7da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49"};
    EXPECT_EQ(decrypt(key, aad, sealed).view(),
              "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
              "sunscreen would be it.");
    // The additional data is authenticated but not stored in the ciphertext, so a different value
    // fails the tag. The sentence is the same as for a wrong key and does not tell the two apart.
    EXPECT_EQ(error_of([&] { decrypt(key, "other", sealed); }), "Incorrect secret or damaged vault");

    const Ciphertext fresh = encrypt(key, aad, "text");
    EXPECT_EQ(fresh.nonce.size(), 48u);
    // Two hex digits per byte: 4 bytes of text and a 16-byte tag give 2 * 20 = 40 digits.
    EXPECT_EQ(fresh.ciphertext.size(), 2 * (4 + kTagSize));
    // Each call needs a fresh nonce: repeating one under the same key would expose relations
    // between the plaintexts and weaken the tag.
    EXPECT_NE(encrypt(key, aad, "text").nonce, fresh.nonce);
    EXPECT_EQ(decrypt(key, aad, fresh).view(), "text");
    // One extra digit gives 41, an odd count that cannot be whole bytes, so it is refused as
    // malformed rather than as a wrong secret.
    EXPECT_EQ(error_of([&] {
                  decrypt(key, aad, {fresh.nonce, fresh.ciphertext + "0"});
              }),
              "Invalid encrypted field");
    EXPECT_EQ(error_of([&] {
                  decrypt(key, aad, {fresh.nonce + "00", fresh.ciphertext});
              }),
              "Invalid encrypted field length");
    // Valid hex, but one byte is shorter than a tag. This is reported like a failed decryption,
    // not as a length error.
    EXPECT_EQ(error_of([&] { decrypt(key, aad, {fresh.nonce, "00"}); }), "Incorrect secret or damaged vault");
}

TEST(Crypto, GoldenVaultOpensWithBothSecrets) {
    const std::string golden = vault_test::golden_bytes();
    // ASSERT ends the test here, since without the stored bytes the steps below have nothing to
    // parse or open.
    ASSERT_FALSE(golden.empty());
    // Compares byte for byte, so a change that still parses but writes the envelope differently is
    // caught too.
    EXPECT_EQ(serialize(parse(golden)), golden) << "member order or number form changed";
    // Both secrets must reach the same document, revision and id; the first pass uses the
    // passphrase and the second the recovery key.
    for (int kind = 0; kind < 2; ++kind) {
        Opened vault = kind == 0 ? open_password(golden, vault_test::kGoldenPassphrase)
                                 : open_recovery(golden, vault_test::kGoldenRecovery);
        EXPECT_EQ(vault.plaintext().view(), vault_test::kEmptyDocument);
        EXPECT_EQ(vault.revision(), 1u);
        EXPECT_EQ(vault.envelope().id, "5b7a5812693b6689aa6b6aab316f885a");
        EXPECT_NO_THROW(vault::records::read_document(vault.plaintext().view()).validate());
    }
}

TEST(Crypto, NewVaultIsTheCompactEnvelopeOfRevisionOne) {
    const Created created = create(vault_test::kSamplePassphrase, vault_test::kEmptyDocument);
    const std::string& bytes = created.bytes;
    const std::string recovery(created.recovery_key.view());
    const Envelope envelope = parse(bytes);
    EXPECT_EQ(envelope.revision, 1u);
    // 607 bytes are everything except the digits of the revision and the payload's hex. Revision 1
    // adds one digit; the last-revision test uses the same 607 with 20 digits.
    EXPECT_EQ(bytes.size(), 607 + 1 + envelope.payload.ciphertext.size());
    EXPECT_EQ(bytes.back(), '}');
    EXPECT_EQ(serialize(envelope), bytes);
    EXPECT_TRUE(std::regex_match(recovery, std::regex("recovery-v1:[0-9a-f]{32}:[0-9a-f]{64}")));
    // The tag "recovery-v1:" takes 12 characters and the next 32 are the vault's id.
    EXPECT_EQ(recovery.substr(12, 32), envelope.id);

    EXPECT_EQ(open_recovery(bytes, recovery).plaintext().view(), vault_test::kEmptyDocument);
    Opened by_passphrase = open_password(bytes, vault_test::kSamplePassphrase);
    EXPECT_EQ(by_passphrase.plaintext().view(), vault_test::kEmptyDocument);
    // Opening must hand back the envelope as it was stored, since reseal carries its wraps into
    // the next revision.
    EXPECT_EQ(by_passphrase.envelope(), envelope);
    EXPECT_EQ(error_of([&] { open_password(bytes, "not the passphrase"); }),
              "Incorrect secret or damaged vault");
    EXPECT_EQ(error_of([&] { open_password(bytes, std::string(1025, 'x')); }), "Passphrase too long");
}

TEST(Crypto, CreateRefusesShortOrLongPassphrasesAndLargeDocuments) {
    const char* sentence = "Use a passphrase of at least 12 characters";
    EXPECT_EQ(error_of([] { create("elevenchars", "{}"); }), sentence);
    // Eleven accented letters of two bytes each: 22 bytes but 11 characters. The minimum of 12
    // therefore counts characters, not bytes.
    EXPECT_EQ(error_of([] {
                  create("\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xc3\xa4\xc3\xae\xc3\xaf"
                         "\xc3\xb4\xc3\xb6",
                         "{}");
              }),
              sentence);
    // Creating reports an overlong passphrase with the same sentence as a short one, unlike
    // opening, which says "Passphrase too long".
    EXPECT_EQ(error_of([] { create(std::string(1025, 'x'), "{}"); }), sentence);
    EXPECT_EQ(error_of([] { create("a good long passphrase", std::string(kMaxPlaintextBytes + 1, ' ')); }),
              "Vault data exceeds size limit");
}

// The order is file size, JSON shape, format and revision, the hex fields from the id on, the
// payload's size, and last the KDF parameters. Cases named "x before y" carry two faults at once,
// and the expected sentence shows which check came first.
TEST(Crypto, ParseChecksInOrder) {
    const std::string good = sample_vault().bytes;
    struct Case {
        const char* name;
        // A function rather than a string, so that the 8 MiB inputs are built when their case runs
        // instead of all being held in the table.
        std::function<std::string()> bytes;
        const char* expected; // "" = accepted
    };
    // For wrong field values. `change` is captured by copy because the returned function outlives
    // this call; `good` lives as long as the test and can be a reference.
    auto envelope = [&](std::function<void(Envelope&)> change) {
        return [&good, change] {
            return with_envelope(good, change);
        };
    };
    // Edits the JSON text itself, for faults that an Envelope cannot hold, such as a duplicate
    // member or a revision written as text.
    auto text = [&](std::string from, std::string to) {
        return [&good, from, to] {
            return replaced(good, from, to);
        };
    };
    // Some values sit right at an edge. Format 4294967297 is 2^32 + 1, which would pass as 1 if it
    // were cut to 32 bits. A payload of 30 hex digits is 15 bytes, one short of a tag, while 32
    // digits parse although they hold no text. The largest payload is accepted and two digits
    // more, one byte, are refused. An odd digit count is a hex error, not a size error.
    const Case cases[] = {
        {"one byte over 8 MiB", [&] { return good + std::string(kMaxFileBytes + 1 - good.size(), ' '); },
         "Vault exceeds size limit"},
        {"exactly 8 MiB", [&] { return good + std::string(kMaxFileBytes - good.size(), ' '); }, ""},
        {"whitespace between tokens", text("\"format\":1,", "\n  \"format\" : 1 ,\n"), ""},
        {"not JSON", [] { return std::string("{\"format\":1"); }, "Invalid vault format"},
        {"trailing text", [&] { return good + "x"; }, "Invalid vault format"},
        {"byte order mark", [&] { return "\xef\xbb\xbf" + good; }, "Invalid vault format"},
        {"unknown member", text("\"format\":1,", "\"format\":1,\"extra\":0,"), "Invalid vault format"},
        {"duplicate member", text("\"format\":1,", "\"format\":1,\"format\":1,"), "Invalid vault format"},
        {"missing member", text("\"format\":1,", ""), "Invalid vault format"},
        {"unknown wrap member", text("\"lanes\":1,", "\"lanes\":1,\"pepper\":\"\","), "Invalid vault format"},
        {"revision as text", text("\"revision\":1,", "\"revision\":\"1\","), "Invalid vault format"},
        {"revision negative", text("\"revision\":1,", "\"revision\":-1,"), "Invalid vault format"},
        {"revision fractional", text("\"revision\":1,", "\"revision\":1.0,"), "Invalid vault format"},
        {"format beyond 32 bits", text("\"format\":1,", "\"format\":4294967297,"), "Invalid vault format"},
        {"envelope as array", [] { return std::string("[1]"); }, "Invalid vault format"},
        {"format 2", text("\"format\":1,", "\"format\":2,"), "Unsupported vault format"},
        {"revision 0", text("\"revision\":1,", "\"revision\":0,"), "Unsupported vault format"},
        {"format before hex", envelope([](Envelope& e) { e.format = 2, e.id[0] = 'A'; }),
         "Unsupported vault format"},
        {"short id", envelope([](Envelope& e) { e.id.pop_back(); }), "Invalid encrypted field length"},
        {"uppercase id", envelope([](Envelope& e) { e.id[5] = 'A'; }), "Invalid lowercase hex encoding"},
        {"id before salt", envelope([](Envelope& e) { e.id[5] = 'A', e.passphrase.salt.pop_back(); }),
         "Invalid lowercase hex encoding"},
        {"uppercase salt", envelope([](Envelope& e) { e.passphrase.salt[0] = 'F'; }),
         "Invalid lowercase hex encoding"},
        {"long salt", envelope([](Envelope& e) { e.passphrase.salt += "00"; }),
         "Invalid encrypted field length"},
        {"salt before nonce",
         envelope([](Envelope& e) { e.passphrase.salt[0] = 'g', e.passphrase.nonce = ""; }),
         "Invalid lowercase hex encoding"},
        {"short wrap nonce", envelope([](Envelope& e) { e.passphrase.nonce.resize(46); }),
         "Invalid encrypted field length"},
        {"uppercase wrap ciphertext", envelope([](Envelope& e) { e.passphrase.ciphertext[95] = 'E'; }),
         "Invalid lowercase hex encoding"},
        {"uppercase recovery nonce", envelope([](Envelope& e) { e.recovery.nonce[1] = 'B'; }),
         "Invalid lowercase hex encoding"},
        {"short recovery ciphertext", envelope([](Envelope& e) { e.recovery.ciphertext.resize(94); }),
         "Invalid encrypted field length"},
        {"uppercase payload nonce", envelope([](Envelope& e) { e.payload.nonce[47] = 'C'; }),
         "Invalid lowercase hex encoding"},
        {"odd payload", envelope([](Envelope& e) { e.payload.ciphertext.pop_back(); }),
         "Invalid lowercase hex encoding"},
        {"uppercase payload", envelope([](Envelope& e) { e.payload.ciphertext[2] = 'D'; }),
         "Invalid lowercase hex encoding"},
        {"payload under one tag", envelope([](Envelope& e) { e.payload.ciphertext.resize(30); }),
         "Invalid payload size"},
        {"payload of one tag", envelope([](Envelope& e) { e.payload.ciphertext.resize(32); }), ""},
        {"largest payload", envelope([](Envelope& e) { e.payload.ciphertext.resize(kMaxPayloadHex, 'a'); }),
         ""},
        {"payload too large",
         envelope([](Envelope& e) { e.payload.ciphertext.resize(kMaxPayloadHex + 2, 'a'); }),
         "Invalid payload size"},
        {"memory", text("\"memory_kib\":65536", "\"memory_kib\":65535"), "Unsupported KDF parameters"},
        {"iterations", text("\"iterations\":3", "\"iterations\":4"), "Unsupported KDF parameters"},
        {"lanes", text("\"lanes\":1", "\"lanes\":2"), "Unsupported KDF parameters"},
        {"payload before parameters",
         envelope([](Envelope& e) { e.passphrase.iterations = 4, e.payload.ciphertext.resize(30); }),
         "Invalid payload size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside error_of, so an exception from preparing the input is not mistaken for
        // parse's refusal.
        const std::string bytes = c.bytes();
        EXPECT_EQ(error_of([&] { parse(bytes); }), c.expected);
    }
}

// Every altered vault still parses, so the refusal has to come from authentication. All are opened
// with the recovery key, yet changes to the passphrase wrap must fail as well: the wrap that is
// not used for opening is protected too.
TEST(Crypto, AlteredHeaderOrWrapDoesNotOpen) {
    const auto& sample = sample_vault();
    const std::string id = parse(sample.bytes).id;
    std::string other_id = id;
    flip(other_id);
    const std::function<void(Envelope&)> changes[] = {
        [](Envelope& e) { e.revision = 2; },
        [](Envelope& e) { flip(e.passphrase.salt); },
        [](Envelope& e) { flip(e.passphrase.nonce); },
        [](Envelope& e) { flip(e.passphrase.ciphertext, 95); },
        [](Envelope& e) { flip(e.recovery.nonce, 10); },
        [](Envelope& e) { flip(e.recovery.ciphertext, 3); },
        [](Envelope& e) { flip(e.payload.nonce, 20); },
        [](Envelope& e) { flip(e.payload.ciphertext, 40); },
        [&](Envelope& e) { e.id = other_id; },
    };
    // A recovery key names its vault. With the id replaced in the key as well, it passes that
    // comparison, and the changed id has to be caught by decryption.
    const std::string recovery_for_other = replaced(sample.recovery, id, other_id);
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        const std::string bytes = with_envelope(sample.bytes, changes[i]);
        // The id change must stay last in `changes`: the position, index 8 of 9 entries, selects
        // the matching recovery key.
        const bool id_changed = i + 1 == std::size(changes);
        EXPECT_EQ(error_of([&] { open_recovery(bytes, id_changed ? recovery_for_other : sample.recovery); }),
                  "Incorrect secret or damaged vault");
    }
}

TEST(Crypto, RecoveryKeyTextChecks) {
    const auto& sample = sample_vault();
    const std::string& key = sample.recovery;
    const std::string id = parse(sample.bytes).id;
    std::string upper = key;
    upper.back() = 'A';
    std::string wrong_secret = key;
    // The last digit belongs to the secret, so tag, id and length all stay right and only
    // decryption can refuse the key.
    flip(wrong_secret, key.size() - 1);
    // A valid key has 12 + 32 + 1 + 64 = 109 bytes. With 18 more, 127 in all, it is still split
    // and its secret found too long; with 19 more, 128 in all, the whole text is refused first. A
    // trailing ":" makes a fourth part, which counts as another vault's key, while a trailing
    // newline only lengthens the secret.
    const struct {
        const char* name;
        std::string text;
        const char* expected;
    } cases[] = {
        {"the vault's own key", key, ""},
        {"another vault's key", vault_test::quick_vault().recovery, "Recovery key belongs to another vault"},
        {"two parts", "recovery-v1:" + id, "Recovery key belongs to another vault"},
        {"four parts", key + ":", "Recovery key belongs to another vault"},
        {"another tag", replaced(key, "recovery-v1", "recovery-v2"), "Recovery key belongs to another vault"},
        {"leading space", " " + key, "Recovery key belongs to another vault"},
        {"trailing newline", key + "\n", "Invalid encrypted field length"},
        {"uppercase secret", upper, "Invalid lowercase hex encoding"},
        {"127 bytes", lengthen(key, 127 - key.size()), "Invalid encrypted field length"},
        {"128 bytes", lengthen(key, 128 - key.size()), "Invalid recovery key"},
        {"wrong secret", wrong_secret, "Incorrect secret or damaged vault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { open_recovery(sample.bytes, c.text); }), c.expected);
    }
    // Both arguments are bad. The vault's error wins, so the envelope is parsed before the
    // recovery key is looked at.
    EXPECT_EQ(error_of([&] { open_recovery(sample.bytes + "x", std::string(200, 'x')); }),
              "Invalid vault format");
}

TEST(Crypto, ResealCarriesTheWrapsAndAdvanceTakesExactlyTheNextRevision) {
    const auto& sample = sample_vault();
    // `a` moves on to later revisions while `b` stays at revision 1 to receive the refused files.
    Opened a = open_recovery(sample.bytes, sample.recovery);
    Opened b = open_recovery(sample.bytes, sample.recovery);
    const Envelope before = a.envelope();

    // Resealing returns bytes and leaves the open vault as it was, so a caller whose save fails
    // still holds the old state. Only advance moves it on.
    const std::string second = a.reseal("{\"doc\":2}");
    EXPECT_EQ(a.envelope(), before) << "reseal changed the open vault";
    EXPECT_EQ(a.plaintext().view(), vault_test::kEmptyDocument);
    const Envelope next = parse(second);
    EXPECT_EQ(next.revision, 2u);
    EXPECT_EQ(next.id, before.id);
    // The wraps are carried over unchanged, so the existing passphrase and recovery key go on
    // opening the vault, and resealing asks for neither.
    EXPECT_EQ(next.passphrase, before.passphrase);
    EXPECT_EQ(next.recovery, before.recovery);
    EXPECT_NE(next.payload.nonce, before.payload.nonce);

    a.advance(second);
    EXPECT_EQ(a.revision(), 2u);
    EXPECT_EQ(a.plaintext().view(), "{\"doc\":2}");
    // Made from `a` at revision 2, so this is revision 3: two steps ahead of `b`.
    const std::string third = a.reseal("{\"doc\":3}");

    const auto other_vault = vault_test::quick_vault();
    Opened other = open_recovery(other_vault.bytes, other_vault.recovery);
    // Has the expected number, revision 2, but another vault's id; it is refused with the revision
    // sentence all the same.
    const std::string others_second = other.reseal("{}");
    // Right id and right revision, so this one gets as far as decrypting the payload.
    std::string damaged = with_envelope(second, [](Envelope& e) { flip(e.payload.ciphertext, 7); });
    const struct {
        const char* name;
        // References to strings declared above, which must outlive the loop.
        const std::string& bytes;
        const char* expected;
    } refusals[] = {
        {"a jump of two", third, "Invalid vault revision"},
        {"the same revision", sample.bytes, "Invalid vault revision"},
        {"another vault", others_second, "Invalid vault revision"},
        {"a damaged payload", damaged, "Incorrect secret or damaged vault"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(error_of([&] { b.advance(r.bytes); }), r.expected);
        // A refused file must leave the open vault untouched, including one that fails as late as
        // decryption.
        EXPECT_EQ(b.envelope(), before);
        EXPECT_EQ(b.plaintext().view(), vault_test::kEmptyDocument);
    }
    // After all the refusals `b` still accepts the two files in order, 2 and then 3.
    b.advance(second);
    EXPECT_EQ(b.plaintext().view(), "{\"doc\":2}");
    b.advance(third);
    EXPECT_EQ(b.revision(), 3u);
}

TEST(Crypto, ResealBoundsThePlaintext) {
    const auto& sample = sample_vault();
    Opened vault = open_recovery(sample.bytes, sample.recovery);
    const std::string largest(kMaxPlaintextBytes, 'x');
    const std::string bytes = vault.reseal(largest);
    // Hex doubles the payload, so this guards the relation between the two limits: the largest
    // document must still fit in a file that parse accepts.
    EXPECT_LE(bytes.size(), kMaxFileBytes);
    vault.advance(bytes);
    EXPECT_EQ(vault.plaintext().size(), kMaxPlaintextBytes);
    EXPECT_EQ(error_of([&] { vault.reseal(largest + "x"); }), "Vault data exceeds size limit");
}

TEST(Crypto, ResealRefusesToPassTheLastRevision) {
    // Rebuild the sample vault at the largest revision from its recovery secret.
    const auto& sample = sample_vault();
    Envelope envelope = parse(sample.bytes);
    // The secret begins after the tag, the id and a colon: 12 + 32 + 1 = 45.
    const SecretBytes secret = bytes_of(sample.recovery.substr(45));
    const SecretBytes wrap_key = derive(secret, envelope.id, RECOVERY_WRAP_PURPOSE);
    // The recovery wrap holds the root key, from which the payload key is derived below.
    const SecretBytes root = decrypt(wrap_key, wrap_aad(envelope, RECOVERY_WRAP_PURPOSE), envelope.recovery);
    // Set before payload_aad is called, because the payload is bound to the revision. The wraps
    // are not resealed and still open, so they do not depend on it.
    envelope.revision = std::numeric_limits<std::uint64_t>::max();
    envelope.payload = encrypt(derive(root, envelope.id, PAYLOAD_KEY_INFO), payload_aad(envelope), "{}");
    const std::string last = serialize(envelope);
    // 2^64 - 1 is 18446744073709551615, which has 20 digits.
    EXPECT_EQ(last.size(), 607 + 20 + envelope.payload.ciphertext.size());

    Opened vault = open_recovery(last, sample.recovery);
    EXPECT_EQ(error_of([&] { vault.reseal("{}"); }), "Revision exhausted");
    // There is no revision after the largest. Adding one would wrap to 0, which parse refuses, so
    // 1 is the lowest number that reaches the comparison in advance.
    Envelope wrapped = envelope;
    wrapped.revision = 1;
    EXPECT_EQ(error_of([&] { vault.advance(serialize(wrapped)); }), "Invalid vault revision");
}

TEST(Crypto, LocalBlobsBelongToOneVaultAndPurpose) {
    const auto& sample = sample_vault();
    Opened mine = open_recovery(sample.bytes, sample.recovery);
    Opened again = open_recovery(sample.bytes, sample.recovery);
    const auto other_vault = vault_test::quick_vault();
    Opened other = open_recovery(other_vault.bytes, other_vault.recovery);

    const LocalBlob blob = mine.seal_local_blob("editor-drafts", "draft text");
    EXPECT_EQ(blob.vault_id, mine.envelope().id);
    EXPECT_EQ(blob.purpose, "editor-drafts");
    // A separate opening of the same vault can read the blob, so its key comes from the vault and
    // not from one session.
    EXPECT_EQ(again.open_local_blob("editor-drafts", blob)->view(), "draft text");
    // Another vault's blob gives an empty result, not an error; a wrong purpose or damaged data
    // throws.
    EXPECT_FALSE(other.open_local_blob("editor-drafts", blob).has_value());
    EXPECT_EQ(error_of([&] { mine.open_local_blob("other", blob); }), "Local recovery purpose mismatch");

    LocalBlob damaged = blob;
    flip(damaged.sealed.ciphertext, 3);
    EXPECT_EQ(error_of([&] { mine.open_local_blob("editor-drafts", damaged); }),
              "Incorrect secret or damaged vault");
    // With the label changed to match the request, the comparison passes, but the purpose is also
    // part of what was sealed, so decryption fails.
    LocalBlob relabelled = blob;
    relabelled.purpose = "other";
    EXPECT_EQ(error_of([&] { mine.open_local_blob("other", relabelled); }),
              "Incorrect secret or damaged vault");
    // One byte over the limit, in valid hex digits, so the size is what gets refused.
    LocalBlob huge = blob;
    huge.sealed.ciphertext.resize(kMaxLocalBlobHex + 2, '0');
    EXPECT_EQ(error_of([&] { mine.open_local_blob("editor-drafts", huge); }),
              "Local recovery data exceeds its limit");

    // A purpose of 128 bytes is still accepted; the loop below shows that 0 and 129 are not.
    EXPECT_EQ(
        mine.open_local_blob(std::string(128, 'p'), mine.seal_local_blob(std::string(128, 'p'), ""))->size(),
        0u);
    for (const std::string& purpose : {std::string(), std::string(129, 'p')})
        EXPECT_EQ(error_of([&] { mine.seal_local_blob(purpose, "x"); }),
                  "Local recovery data exceeds its limit");
}
