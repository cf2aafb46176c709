/*
 * Pins the exact text that enrollments and grants are hashed and signed over, and the order in
 * which bad input is refused. An enrollment's digest goes into the grant's context, the context
 * goes hex-encoded into the grant's transcript, and the root key signs that transcript. The JSON
 * readers are tested apart from this, because parsing checks names, types and integer ranges,
 * while the rules on values wait until a context or transcript is built. The golden values chain
 * the same way, so a change to the enrollment encoding breaks the grant goldens too.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_protocol;
using namespace tolvane::sync_protocol::testing;

namespace {

// The placeholder envelope has the right lengths but seals nothing. That is enough here, since
// transcripts and signatures treat it as plain hex.
Grant golden_grant(std::uint64_t epoch = 3) {
    return Grant{"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf", golden_enrollment(), epoch, placeholder_envelope()};
}

} // namespace

// ---- Enrollment ----

TEST(Enrollment, GoldenTranscriptAndFingerprint) {
    Enrollment e = golden_enrollment();
    // The transcript is a compact JSON array with a versioned tag first and the fields known by
    // position, not by name. The expiry is the string "1767225600" here, although the JSON form
    // writes it as a number.
    EXPECT_EQ(
        e.transcript(),
        R"(["tolvane-sync/enrollment/v1","00112233445566778899aabbccddeeff","a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",)"
        R"("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf","c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",)"
        R"("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",)"
        R"("6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b","1767225600"])");
    // The grant context test below repeats this hash as a literal, so the two must change
    // together.
    EXPECT_EQ(e.digest(), "170fe13c9ea757ea75cfa6910c4e4d2337b2d5a22b4b3bc646feeb7ad8b8688b");
}

TEST(Enrollment, ExpiryAtTheLimits) {
    Enrollment e = golden_enrollment();
    e.expires_at = 1;
    EXPECT_NE(e.transcript().find(R"(,"1"])"), std::string::npos);
    e.expires_at = 9223372036854775807LL;
    EXPECT_NE(e.transcript().find(R"(,"9223372036854775807"])"), std::string::npos);
    // Validity ends at the expiry instant itself: with expiry T, T-1 is still valid and T is not.
    EXPECT_TRUE(e.valid_at(9223372036854775806LL));
    EXPECT_FALSE(e.valid_at(9223372036854775807LL));
}

TEST(Enrollment, MalformedFieldsGiveOneSentence) {
    // One fault per entry: zero and negative expiry, an uppercase hex digit, a key of 63 digits,
    // an id of 33 digits and an empty key.
    std::vector<std::function<void(Enrollment&)>> breaks = {
        [](Enrollment& e) { e.expires_at = 0; },     [](Enrollment& e) { e.expires_at = -5; },
        [](Enrollment& e) { e.device_id[3] = 'C'; }, [](Enrollment& e) { e.exchange_public_key.pop_back(); },
        [](Enrollment& e) { e.request_id += "0"; },  [](Enrollment& e) { e.signing_public_key = ""; },
    };
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        SCOPED_TRACE(i);
        Enrollment e = golden_enrollment();
        breaks[i](e);
        expect_error([&] { e.transcript(); }, "Invalid enrollment fields");
        expect_error([&] { e.digest(); }, "Invalid enrollment fields");
    }
}

TEST(Enrollment, EveryFieldChangesTheDigest) {
    const std::string base = golden_enrollment().digest();
    // '9' is a valid hex digit and differs from the first digit of these ids and keys, so the
    // altered enrollment still passes validation and its digest can be compared.
    std::vector<std::function<void(Enrollment&)>> changes = {
        [](Enrollment& e) { e.request_id[0] = '9'; },
        [](Enrollment& e) { e.account_id[0] = '9'; },
        [](Enrollment& e) { e.vault_id[0] = '9'; },
        [](Enrollment& e) { e.device_id[0] = '9'; },
        [](Enrollment& e) { e.signing_public_key[0] = '9'; },
        [](Enrollment& e) { e.exchange_public_key[0] = '9'; },
        [](Enrollment& e) { e.expires_at += 1; },
    };
    for (auto& change : changes) {
        Enrollment e = golden_enrollment();
        change(e);
        EXPECT_NE(e.digest(), base);
        EXPECT_FALSE(e == golden_enrollment());
    }
}

TEST(Enrollment, JsonRoundTripInAnyKeyOrder) {
    Enrollment e = golden_enrollment();
    std::string text = e.to_json();
    EXPECT_TRUE(text.starts_with(R"({"requestId":"00112233445566778899aabbccddeeff","accountId":")"));
    EXPECT_NE(text.find(R"("expiresAt":1767225600})"), std::string::npos);
    EXPECT_EQ(Enrollment::parse(text), e);
    // Ascending key order, as a generic JSON value writes it.
    EXPECT_EQ(Enrollment::parse(json::dump(json::parse(text))), e);
    // The digest is built from the parsed fields, not from the received text, so reordered keys
    // leave it unchanged.
    EXPECT_EQ(Enrollment::parse(json::dump(json::parse(text))).digest(), e.digest());
}

TEST(Enrollment, ReaderRefusals) {
    std::string good = golden_enrollment().to_json();
    // The object without its outer braces, so that a case can append a field or cut the text
    // short. expiresAt is written last, so cutting at its name affects that field alone.
    std::string body = good.substr(1, good.size() - 2);
    struct Case {
        std::string text;
        std::string part;
    };
    // Cutting at the comma before expiresAt leaves valid JSON with the field missing; cutting
    // after the comma leaves room for a replacement value. 9223372036854775808 is one above the
    // largest i64. When several fields are absent, the error names the first in field order, here
    // accountId.
    std::vector<Case> cases = {
        {"{" + body + R"(,"extra":1})", "unknown field `extra`"},
        {"{" + body + R"(,"expiresAt":5})", "duplicate field `expiresAt`"},
        {R"({"requestId":"00112233445566778899aabbccddeeff"})", "missing field `accountId`"},
        {"{" + body.substr(0, body.find(R"(,"expiresAt")")) + "}", "missing field `expiresAt`"},
        {"{" + body.substr(0, body.find(R"("expiresAt")")) + R"("expiresAt":"1767225600"})", "invalid type"},
        {"{" + body.substr(0, body.find(R"("expiresAt")")) + R"("expiresAt":1.5})", "invalid type"},
        {"{" + body.substr(0, body.find(R"("expiresAt")")) + R"("expiresAt":9223372036854775808})", "i64"},
        {"{" + body.substr(0, body.find(R"("expiresAt")")) + R"("expiresAt":null})", "invalid type: null"},
        {R"("text")", "expected struct Enrollment"},
        {"{" + body + ",}", "trailing comma"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_error_containing([&] { Enrollment::parse(c.text); }, c.part);
    }
    // Negative expiry reads (it is a valid i64); the transcript refuses it.
    std::string negative = "{" + body.substr(0, body.find(R"("expiresAt")")) + R"("expiresAt":-1})";
    EXPECT_EQ(Enrollment::parse(negative).expires_at, -1);
}

// ---- Grants ----

TEST(Grant, GoldenContextTranscriptAndBootstrap) {
    Grant g = golden_grant();
    // The enrollment enters as its digest and the epoch as a decimal string. OWNER comes from the
    // encoding: golden_grant sets no role, and the reader refuses a role field.
    EXPECT_EQ(g.context(),
              R"(["tolvane-sync/grant-context/v1","d0d1d2d3d4d5d6d7d8d9dadbdcdddedf",)"
              R"("170fe13c9ea757ea75cfa6910c4e4d2337b2d5a22b4b3bc646feeb7ad8b8688b","OWNER","3"])");
    std::string transcript = g.transcript();
    // Hex keeps the nested context free of quotes, so it sits in the outer array as one string
    // without JSON escaping.
    EXPECT_TRUE(
        transcript.starts_with(R"(["tolvane-sync/grant/v1",")" + hex::encode(g.context()) + R"(",")"));
    EXPECT_EQ(digest(transcript), "d9dc74e6a8ff587449bcc1efb2a204d74355fe5d0f65ac6bb2e0293a258cdb0b");
    // The arguments are 32 and 64 bytes in hex. The grant goes between them as the digest checked
    // just above, not in full.
    std::string bootstrap = g.bootstrap_transcript(repeat("7c", 32), repeat("8d", 64));
    EXPECT_EQ(bootstrap, R"(["tolvane-sync/bootstrap/v1",")" + repeat("7c", 32) +
                             R"(","d9dc74e6a8ff587449bcc1efb2a204d74355fe5d0f65ac6bb2e0293a258cdb0b",")" +
                             repeat("8d", 64) + R"("])");
}

TEST(Grant, ContextElementsAndEpochLimits) {
    // The epoch field is unsigned, yet the accepted range is 1 to 2^63-1. The loop tries 0 and
    // 2^63, just outside either end, and 2^64-1, the largest value the type holds.
    Grant g = golden_grant(9223372036854775807ULL);
    EXPECT_NE(g.context().find(R"("OWNER","9223372036854775807"])"), std::string::npos);
    EXPECT_NE(g.context().find(g.enrollment.digest()), std::string::npos);
    for (std::uint64_t epoch : {0ULL, 9223372036854775808ULL, 18446744073709551615ULL}) {
        g.epoch = epoch;
        expect_error([&] { g.context(); }, "Invalid grant fields");
    }
    // The transcript carries the context as hex.
    g.epoch = 1;
    // The loop left the epoch at a refused value; without the reset, the transcript would throw
    // while building the context.
    EXPECT_NE(g.transcript().find(hex::encode(g.context())), std::string::npos);
}

// Faults are piled up on purpose: the grant id stays broken through the envelope and bootstrap
// checks, so the sentence that comes out shows which check runs first.
TEST(Grant, CheckOrder) {
    Grant g = golden_grant();
    g.grant_id[0] = 'D';
    expect_error([&] { g.context(); }, "Invalid grant fields");
    // This drops the uppercase D and leaves 31 lowercase digits, so the refusal is now about
    // length alone.
    g.grant_id = g.grant_id.substr(1);
    expect_error([&] { g.context(); }, "Invalid grant fields");

    // A ciphertext is 80 bytes, or 160 hex digits. 158 digits make 79 bytes, and the next case
    // tries 81.
    g.envelope.ciphertext.resize(158);
    expect_error([&] { g.transcript(); }, "Invalid key envelope"); // the envelope before the grant id
    g.envelope.ciphertext = repeat("c2", 81);
    expect_error([&] { g.transcript(); }, "Invalid key envelope");
    g.envelope = placeholder_envelope();
    g.envelope.encapped_key[0] = 'E';
    expect_error([&] { g.transcript(); }, "Invalid key envelope");
    // The bootstrap fields before the grant.
    expect_error([&] { g.bootstrap_transcript(repeat("7c", 32), repeat("8d", 64).substr(1)); },
                 "Invalid bootstrap fields");
    expect_error([&] { g.bootstrap_transcript(repeat("7C", 32), repeat("8d", 64)); },
                 "Invalid bootstrap fields");

    Grant bad_enrollment = golden_grant();
    bad_enrollment.enrollment.expires_at = 0;
    // The grant's own fields are fine. The context needs the enrollment's digest, and that error
    // comes through unchanged.
    expect_error([&] { bad_enrollment.context(); }, "Invalid enrollment fields");
}

// Sealing needs the context before there is an envelope, so the context must not depend on it. The
// signed transcript does cover the envelope.
TEST(Grant, EnvelopeIsOutsideTheContext) {
    Grant a = golden_grant();
    Grant b = a;
    b.envelope.ciphertext = repeat("c3", 80);
    EXPECT_EQ(a.context(), b.context());
    EXPECT_NE(a.transcript(), b.transcript());
    Grant other_request = a;
    other_request.enrollment.request_id[5] = 'f';
    EXPECT_NE(a.context(), other_request.context());
}

TEST(SignedGrant, VerifyUnderThePinnedKey) {
    auto root = seed(0x11);
    SignedGrant signed_grant = sign_grant(golden_grant(), root);
    const std::string pinned = public_key(root.span());
    EXPECT_NO_THROW(signed_grant.verify(pinned));

    // The same key bytes in another letter case are refused, because the pinned key is compared as
    // text.
    std::string upper = pinned;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    expect_error([&] { signed_grant.verify(upper); }, "Vault authorization key changed");

    SignedGrant other_root = signed_grant;
    other_root.root_public_key = public_key(seed(0x12).span());
    // The key comparison comes before the signature check; otherwise the swapped root key would
    // show up as an invalid signature.
    expect_error([&] { other_root.verify(pinned); }, "Vault authorization key changed");

    // These edits keep their fields well formed, such as epoch 3 becoming 4, so the transcript
    // still builds and the refusal has to come from the signature.
    std::vector<std::function<void(SignedGrant&)>> tamper = {
        [](SignedGrant& s) { s.grant.epoch += 1; },
        [](SignedGrant& s) { s.grant.enrollment.device_id[0] = 'f'; },
        [](SignedGrant& s) { s.grant.envelope.ciphertext[0] = 'f'; },
        [](SignedGrant& s) { s.grant.grant_id[31] = '0'; },
    };
    for (auto& change : tamper) {
        SignedGrant copy = signed_grant;
        change(copy);
        expect_error([&] { copy.verify(pinned); }, "Invalid signature");
    }
    SignedGrant bad_hex = signed_grant;
    // An uppercase digit fails while the signature is being decoded, before there is anything to
    // verify.
    bad_hex.signature[0] = 'A';
    expect_error([&] { bad_hex.verify(pinned); }, "Invalid hex field");
}

TEST(SignedGrant, JsonRoundTripAndKeyOrder) {
    SignedGrant s = sign_grant(golden_grant(), seed(0x11));
    std::string text = s.to_json();
    EXPECT_EQ(
        text.rfind(R"({"grant":{"grantId":"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf","enrollment":{"requestId")", 0),
        0u);
    EXPECT_NE(text.find(R"(},"epoch":3,"envelope":{"encappedKey":")"), std::string::npos);
    // The two braces close the envelope and the grant, which pins the envelope as the grant's last
    // field.
    EXPECT_NE(text.find(R"("}},"rootPublicKey":")"), std::string::npos);
    EXPECT_NE(text.find(R"(","signature":")"), std::string::npos);
    EXPECT_EQ(SignedGrant::parse(text), s);
    EXPECT_EQ(SignedGrant::parse(json::dump(json::parse(text))), s);
    EXPECT_EQ(SignedGrant::parse(text).to_json(), text);
}

TEST(SignedGrant, ReaderRefusals) {
    std::string grant = golden_grant().to_json();
    std::string body = grant.substr(1, grant.size() - 2);
    std::string epoch_less =
        body.substr(0, body.find(R"(,"epoch")")) + body.substr(body.find(R"(,"envelope")"));
    // The value is pasted in as raw JSON, so a case can supply another type or, as the duplicate
    // grantId case does, a further key after the epoch.
    auto with_epoch = [&](std::string value) {
        return "{" + epoch_less + R"(,"epoch":)" + value + "}";
    };
    struct Case {
        std::string text;
        std::string part;
    };
    std::vector<Case> cases = {
        {"{" + body + R"(,"role":"OWNER"})", "unknown field `role`"},
        {with_epoch("-1"), "expected u64"},
        {with_epoch("1.5"), "invalid type"},
        {with_epoch(R"("3")"), "invalid type"},
        {with_epoch("null"), "invalid type: null"},
        {"{" + epoch_less + "}", "missing field `epoch`"},
        {R"({"grantId":"d0","enrollment":[],"epoch":1,"envelope":{}})", "expected struct Enrollment"},
        {with_epoch(R"(1,"grantId":"x")"), "duplicate field `grantId`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_error_containing([&] { Grant::parse(c.text); }, c.part);
    }
    // Out-of-range epochs read; the context refuses them.
    EXPECT_EQ(Grant::parse(with_epoch("9223372036854775808")).epoch, 9223372036854775808ULL);
    EXPECT_EQ(Grant::parse(with_epoch("0")).epoch, 0u);
    expect_error_containing([] { KeyEnvelope::parse(R"({"encappedKey":"aa"})"); },
                            "missing field `ciphertext`");
    expect_error_containing([] { KeyEnvelope::parse(R"({"encappedKey":"aa","ciphertext":1})"); },
                            "invalid type");
    expect_error_containing([] { SignedGrant::parse(R"([1,2,3])"); }, "expected struct SignedGrant");
    expect_error_containing([] { KeyEnvelope::parse(R"(7)"); }, "expected struct KeyEnvelope");
}
