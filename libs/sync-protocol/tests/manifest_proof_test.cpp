/*
 * Pins the signed text of snapshot manifests and device proofs, and the rules a manifest's scope
 * must meet. A manifest has two layers: a context with its scope, and a transcript that wraps the
 * context in hex together with the object id. The device's signing key signs the manifest
 * transcript. A device proof has a single flat transcript with one sentence for its malformed
 * fields. Both types are also read from JSON, where keys may come in another order but names and
 * types are strict.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_protocol;
using namespace tolvane::sync_protocol::testing;

namespace {

// The ids start with different digits, so two fields swapped in the encoding would show in the
// golden text.
Manifest golden_manifest() {
    return Manifest{"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf",
                    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
                    "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf",
                    "e0e1e2e3e4e5e6e7e8e9eaebecedeeef",
                    41,
                    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
                    3,
                    repeat("9e", 32)};
}

DeviceProof golden_proof() {
    return DeviceProof{"10112233445566778899aabbccddeeff", repeat("4e", 32),
                       "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "20212223242526272829202122232425",
                       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
                       "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf", repeat("5a", 32)};
}

} // namespace

TEST(Manifest, GoldenContextAndTranscript) {
    Manifest m = golden_manifest();
    // The numbers 41 and 3 are written as decimal strings. The object id is absent here and joins
    // in the transcript.
    EXPECT_EQ(m.context(),
              R"(["tolvane-sync/snapshot-context/v1","b0b1b2b3b4b5b6b7b8b9babbbcbdbebf",)"
              R"("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf","d0d1d2d3d4d5d6d7d8d9dadbdcdddedf",)"
              R"("e0e1e2e3e4e5e6e7e8e9eaebecedeeef","41","f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff","3"])");
    EXPECT_EQ(m.transcript(), R"(["tolvane-sync/snapshot/v1",")" + hex::encode(m.context()) + R"(",")" +
                                  repeat("9e", 32) + R"("])");
    EXPECT_EQ(digest(m.transcript()), "1405effd6473ff41965fbb1e56283cefa929c63f8002ceb11244cd656f5c98b9");
}

TEST(Manifest, ScopeRules) {
    struct Case {
        std::uint64_t base_revision;
        std::string parent;
        std::uint64_t epoch;
        bool valid;
    };
    const std::string parent = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
    // Revision 0 must have an empty parent, and a later revision must have a full 32-digit one.
    // The epoch runs from 1 to 32. The base revision may reach 2^63-2, one short of the largest
    // i64, so adding one to it still fits.
    std::vector<Case> cases = {
        {0, "", 1, true},
        {0, parent, 1, false},
        {5, "", 1, false},
        {5, parent.substr(1), 1, false},
        {5, parent, 0, false},
        {5, parent, 33, false},
        {5, parent, 32, true},
        {9223372036854775806ULL, parent, 1, true},
        {9223372036854775807ULL, parent, 1, false},
        {18446744073709551615ULL, parent, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_revision);
        Manifest m = golden_manifest();
        m.base_revision = c.base_revision;
        m.parent_commit_id = c.parent;
        m.epoch = c.epoch;
        if (c.valid)
            EXPECT_NO_THROW(m.context());
        else
            expect_error([&] { m.context(); }, "Invalid manifest scope");
    }
    Manifest first = golden_manifest();
    first.base_revision = 0;
    first.parent_commit_id = "";
    // An empty parent stays in the array as an empty string, so the elements after it keep their
    // positions.
    EXPECT_NE(first.context().find(R"(,"0","","3"])"), std::string::npos);
    Manifest limit = golden_manifest();
    limit.base_revision = 9223372036854775806ULL;
    EXPECT_NE(limit.context().find(R"("9223372036854775806")"), std::string::npos);

    Manifest upper = golden_manifest();
    upper.commit_id[4] = 'E';
    expect_error([&] { upper.context(); }, "Invalid manifest scope");
}

// The manifest has two faults. The transcript names the digest because it looks there first, while
// the context never looks at the object id and so reports the epoch.
TEST(Manifest, DigestCheckedBeforeScope) {
    Manifest m = golden_manifest();
    m.object_id[0] = 'A';
    m.epoch = 0;
    expect_error([&] { m.transcript(); }, "Invalid snapshot digest");
    expect_error([&] { m.context(); }, "Invalid manifest scope");
}

// The context describes where a snapshot belongs and stays the same whatever object it points to.
// The transcript covers both, so a signature still ties the object to its scope. A change of grant
// reaches the transcript through the context.
TEST(Manifest, ObjectIdOutsideTheContext) {
    Manifest a = golden_manifest();
    Manifest b = a;
    b.object_id = repeat("9f", 32);
    EXPECT_EQ(a.context(), b.context());
    EXPECT_NE(a.transcript(), b.transcript());
    Manifest c = a;
    c.grant_id[0] = 'e';
    EXPECT_NE(a.context(), c.context());
    EXPECT_NE(a.transcript(), c.transcript());
}

TEST(SignedManifest, JsonRoundTripAndSignature) {
    Device d = device(0x22);
    SignedManifest s{golden_manifest(), ""};
    // The signature is made over the transcript, not over the JSON, so the signed value survives
    // being parsed and written again with its keys in another order.
    s.signature = sign(d.signing_secret.span(), s.manifest.transcript());
    std::string text = s.to_json();
    EXPECT_TRUE(
        text.starts_with(R"({"manifest":{"vaultId":"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf","deviceId":")"));
    EXPECT_NE(
        text.find(R"("baseRevision":41,"parentCommitId":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff","epoch":3,)"),
        std::string::npos);
    EXPECT_NE(text.find(R"("},"signature":")"), std::string::npos);
    SignedManifest back = SignedManifest::parse(text);
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.manifest.transcript(), s.manifest.transcript());
    EXPECT_EQ(SignedManifest::parse(json::dump(json::parse(text))), s);
    // The transcript is rebuilt from the parsed manifest, as a receiver would do, and must match
    // the signed text byte for byte.
    EXPECT_NO_THROW(verify(d.signing_public_key, back.manifest.transcript(), back.signature));
}

TEST(SignedManifest, ReaderRefusals) {
    std::string text = golden_manifest().to_json();
    std::string body = text.substr(1, text.size() - 2);
    std::string no_parent = body;
    // Removes the parent together with its trailing comma, so the rest stays valid JSON. The
    // literal repeats the golden parent id, and the erased length is right only while the two
    // agree.
    no_parent.erase(no_parent.find(R"("parentCommitId")"),
                    std::string(R"("parentCommitId":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",)").size());
    struct Case {
        std::string text;
        std::string part;
    };
    // A missing parent and a null parent are both refused: a manifest without a parent has to say
    // so with an empty string. A repeated epoch is refused even though its value is the same.
    std::vector<Case> cases = {
        {"{" + body + R"(,"ninth":"x"})", "unknown field `ninth`"},
        {"{" + no_parent + "}", "missing field `parentCommitId`"},
        {"{" + no_parent + R"(,"parentCommitId":null})", "invalid type: null"},
        {"{" + body + R"(,"epoch":3})", "duplicate field `epoch`"},
        {R"([])", "expected struct Manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_error_containing([&] { Manifest::parse(c.text); }, c.part);
    }
    expect_error_containing([&] { SignedManifest::parse(R"({"manifest":)" + text + "}"); },
                            "missing field `signature`");
    // The signature is present and a string, so the complaint is about the nested manifest, and it
    // names the inner type.
    expect_error_containing([&] { SignedManifest::parse(R"({"manifest":5,"signature":""})"); },
                            "expected struct Manifest");
}

TEST(DeviceProof, GoldenTranscript) {
    EXPECT_EQ(
        golden_proof().transcript(),
        R"(["tolvane-sync/device-proof/v1","10112233445566778899aabbccddeeff",)"
        R"("4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e",)"
        R"("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","20212223242526272829202122232425",)"
        R"("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf","c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",)"
        R"("d0d1d2d3d4d5d6d7d8d9dadbdcdddedf","5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"])");
}

TEST(DeviceProof, FieldForms) {
    // Ids are 32 lowercase hex digits, and the nonce and signing key are 64. The entries include a
    // key cut to an id's length and a session id grown to a key's length, so the two sizes can't
    // stand in for each other.
    std::vector<std::function<void(DeviceProof&)>> breaks = {
        [](DeviceProof& p) { p.nonce.pop_back(); },
        [](DeviceProof& p) { p.nonce += "0"; },
        [](DeviceProof& p) { p.nonce[0] = 'E'; },
        [](DeviceProof& p) { p.signing_public_key = p.signing_public_key.substr(0, 32); },
        [](DeviceProof& p) { p.session_id = repeat("ab", 32); },
        [](DeviceProof& p) { p.challenge_id = ""; },
        [](DeviceProof& p) { p.grant_id[0] = 'g'; },
    };
    for (auto& change : breaks) {
        DeviceProof p = golden_proof();
        change(p);
        expect_error([&] { p.transcript(); }, "Invalid proof fields");
    }
}

TEST(DeviceProof, ReaderAndFieldOrder) {
    // grantId comes first here but next to last in the transcript, so the reader must place fields
    // by name.
    const std::string text =
        R"({"grantId":"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf","challengeId":"10112233445566778899aabbccddeeff",)"
        R"("nonce":"4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e",)"
        R"("accountId":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","sessionId":"20212223242526272829202122232425",)"
        R"("vaultId":"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf","deviceId":"c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",)"
        R"("signingPublicKey":"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"})";
    DeviceProof p = DeviceProof::parse(text);
    EXPECT_EQ(p, golden_proof());
    EXPECT_EQ(p.transcript(), DeviceProof::parse(text).transcript());

    // Both ids are well formed, so the swap isn't refused. It shows only in the transcript, where
    // position tells a vault from a device.
    DeviceProof swapped = p;
    std::swap(swapped.vault_id, swapped.device_id);
    EXPECT_NE(swapped.transcript(), p.transcript());

    std::string body = text.substr(1, text.size() - 2);
    expect_error_containing([&] { DeviceProof::parse("{" + body + R"(,"extra":""})"); },
                            "unknown field `extra`");
    std::string no_nonce = text;
    // 75 characters: 8 for the quoted name and colon, 66 for the quoted nonce, and 1 for the comma
    // after it.
    no_nonce.erase(no_nonce.find(R"("nonce")"), 75);
    expect_error_containing([&] { DeviceProof::parse(no_nonce); }, "missing field `nonce`");
    std::string numeric = text;
    // 34 is the 32-digit id plus its two quotes, so the value becomes the bare number 5.
    numeric.replace(numeric.find(R"("10112233445566778899aabbccddeeff")"), 34, "5");
    expect_error_containing([&] { DeviceProof::parse(numeric); },
                            "invalid type: integer `5`, expected a string");
}
