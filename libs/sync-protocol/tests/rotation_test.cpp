/*
 * Exercises Rotation, the message that takes a vault to its next epoch: its context, the
 * transcript built over it, the digest, verification and the JSON form. Two samples feed the
 * tests. golden_rotation carries filler signatures and serves for fixed texts and field rules,
 * while RotationFixture signs with real keys derived from seeds, as verify needs. Tests of
 * refusals copy a good sample, break it and match the sentence, which also fixes the order of
 * checks: payload, then recipient order and scope, then the finer rules.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_protocol;
using namespace tolvane::sync_protocol::testing;

namespace {

// Shared by the rotation and the fixture's grants, because a recipient from another vault is
// refused.
const std::string kVault = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

// The envelope is a placeholder: the tests check its form and what is signed over it, and never
// open it.
Grant grant_for(const Device& d, std::string grant_id, std::uint64_t epoch) {
    return Grant{std::move(grant_id), enrollment_for(d, kVault), epoch, placeholder_envelope()};
}

// A vault at epoch 2 -> 3: the signer holds an epoch-2 grant, two devices keep access.
struct RotationFixture : ::testing::Test {
    // Members are initialized in the order they are declared. make_rotation reads root and
    // signer_device, so rotation must stay below both.
    SecretArray<32> root = seed(0x11);
    std::string root_key = public_key(root.span());
    Device signer_device = device(0x22);
    SignedGrant signer = sign_grant(grant_for(signer_device, repeat("0a", 16), 2), root);
    Rotation rotation = make_rotation();

    Rotation make_rotation() {
        Rotation r;
        r.request_id = "30313233343536373839303132333435";
        r.vault_id = kVault;
        // One above the signer's grant at epoch 2, since a signer must come from an earlier epoch.
        // The recipients' grants carry the new epoch 3.
        r.epoch = 3;
        r.remove_device = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
        r.base_revision = 41;
        r.parent_commit_id = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
        r.previous_digest = repeat("3f", 32);
        // Must equal the grant id in signer, or verify refuses the signer.
        r.signer_grant_id = repeat("0a", 16);
        // Ids must rise strictly, here 1b... before 2c.... The signer's device keeps access
        // through a new grant with its own id.
        r.recipients = {sign_grant(grant_for(signer_device, repeat("1b", 16), 3), root),
                        sign_grant(grant_for(device(0x33), repeat("2c", 16), 3), root)};
        // 104 bytes, so 208 hex digits; any other length is refused as a payload fault.
        r.history = repeat("a7", 104);
        // Signing comes last because the transcript covers the fields set above; a later change to
        // one of them would invalidate both signatures.
        sign(r);
        return r;
    }

    // Both keys sign the same transcript. It does not contain the signatures, so the order of the
    // two assignments does not matter.
    void sign(Rotation& r) {
        std::string transcript = r.transcript();
        // The namespace is spelled out because this member function hides the free function of the
        // same name.
        r.root_signature = sync_protocol::sign(root.span(), transcript);
        r.device_signature = sync_protocol::sign(signer_device.signing_secret.span(), transcript);
    }
};

// The signatures and the root key are repeated filler bytes. That is enough for context,
// transcript and digest, which do not verify signatures, but this sample could not pass verify.
Rotation golden_rotation() {
    Grant g{"d0d1d2d3d4d5d6d7d8d9dadbdcdddedf", golden_enrollment(), 4, placeholder_envelope()};
    Rotation r{"30313233343536373839303132333435",
               kVault,
               4,
               std::string("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"),
               41,
               "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
               repeat("3f", 32),
               "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf",
               {SignedGrant{g, repeat("7c", 32), repeat("8d", 64)}},
               repeat("a7", 104),
               repeat("1a", 64),
               repeat("2b", 64)};
    return r;
}

} // namespace

TEST(Rotation, GoldenContextTranscriptAndDigest) {
    Rotation r = golden_rotation();
    // Nine strings in fixed order, with the epoch and base revision written as decimal text
    // instead of JSON numbers.
    EXPECT_EQ(r.context(),
              R"(["tolvane-sync/rotation-context/v1","30313233343536373839303132333435",)"
              R"("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf","4","c0c1c2c3c4c5c6c7c8c9cacbcccdcecf","41",)"
              R"("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",)"
              R"("3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f",)"
              R"("d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"])");
    std::string transcript = r.transcript();
    // One recipient: a one-element JSON array of 68 characters, its quotes escaped inside the element.
    const std::string recipient_digest = digest(r.recipients[0].grant.transcript());
    EXPECT_EQ(recipient_digest, "729d4f1cfcc3ef82455ba660fc229ae38a3526b5893dbf24d6e0118d2bd59fd9");
    EXPECT_EQ(("[\"" + recipient_digest + "\"]").size(), 68u);
    // Four elements: the tag, the context as hex, the JSON text of the recipient digests, and the
    // history. Hex keeps the context free of escapes, whereas the recipient list is embedded as
    // text and so has its quotes escaped.
    EXPECT_EQ(transcript, R"(["tolvane-sync/rotation/v1",")" + hex::encode(r.context()) + R"(","[\")" +
                              recipient_digest + R"(\"]",")" + repeat("a7", 104) + R"("])");
    EXPECT_EQ(digest(transcript), "81cd7d348f92859674f46fa2e9f6bcfbd25217a87a4fbb7fbcf67cd214ae1103");
    // Differs from the plain hash of the transcript above, since the rotation's digest also covers
    // the two signatures.
    EXPECT_EQ(r.digest(), "c82b857004ed1bb36c1730e99bd14a014282e11951bf8bd98e3336738c49d747");
}

// The rules at work: epochs run from 2 to 32, the previous digest is empty exactly at epoch 2, and
// the parent commit is empty exactly when the base revision is 0. Pairs of cases break one half of
// such a rule at a time.
TEST(Rotation, ContextRules) {
    struct Case {
        const char* what;
        std::function<void(Rotation&)> change;
        bool valid;
    };
    const std::string parent = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
    std::vector<Case> cases = {
        {"epoch 2, empty previous",
         [](Rotation& r) {
             r.epoch = 2;
             r.previous_digest = "";
         },
         true},
        {"epoch 2, a previous digest", [](Rotation& r) { r.epoch = 2; }, false},
        {"epoch 3, empty previous", [](Rotation& r) { r.previous_digest = ""; }, false},
        {"epoch 1",
         [](Rotation& r) {
             // The previous digest is emptied as well, so the epoch alone is the reason for the
             // refusal.
             r.epoch = 1;
             r.previous_digest = "";
         },
         false},
        {"epoch 33", [](Rotation& r) { r.epoch = 33; }, false},
        {"epoch 32", [](Rotation& r) { r.epoch = 32; }, true},
        {"base 0, empty parent",
         [](Rotation& r) {
             r.base_revision = 0;
             r.parent_commit_id = "";
         },
         true},
        {"base 0, a parent", [](Rotation& r) { r.base_revision = 0; }, false},
        {"base 5, empty parent", [](Rotation& r) { r.parent_commit_id = ""; }, false},
        {"base at the limit", [](Rotation& r) { r.base_revision = 9223372036854775806ULL; }, true},
        {"base beyond the limit", [](Rotation& r) { r.base_revision = 9223372036854775807ULL; }, false},
        {"absent removeDevice", [](Rotation& r) { r.remove_device.reset(); }, true},
        {"present empty removeDevice", [](Rotation& r) { r.remove_device = ""; }, false},
        {"uppercase removeDevice", [](Rotation& r) { (*r.remove_device)[0] = 'C'; }, false},
        {"short request id", [](Rotation& r) { r.request_id.pop_back(); }, false},
        {"uppercase vault id", [](Rotation& r) { r.vault_id[0] = 'B'; }, false},
        {"long signer grant id", [](Rotation& r) { r.signer_grant_id += "0"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy keeps changes from piling up. The recipients stay at epoch 4 even when the
        // case changes the epoch, which is harmless because context() does not compare them.
        Rotation r = golden_rotation();
        c.change(r);
        if (c.valid)
            EXPECT_NO_THROW(r.context());
        else
            expect_error([&] { r.context(); }, "Invalid rotation context");
    }
    Rotation absent = golden_rotation();
    absent.remove_device.reset();
    // An absent device appears as an empty string. A present but empty id is refused above, so the
    // two can never yield the same context.
    EXPECT_NE(absent.context().find(R"(,"4","","41",)"), std::string::npos);
    Rotation limit = golden_rotation();
    // 2^63-2 is the largest base revision accepted; one more still fits a signed 64-bit integer.
    limit.base_revision = 9223372036854775806ULL;
    EXPECT_NE(limit.context().find(R"(,"9223372036854775806",)"), std::string::npos);
}

TEST(Rotation, PayloadCheckedFirst) {
    Rotation base = golden_rotation();
    base.epoch = 99; // the context is wrong too
    // No recipients, 33 recipients, and a history of 207 digits, 209 digits or with an uppercase
    // one.
    std::vector<std::function<void(Rotation&)>> breaks = {
        [](Rotation& r) { r.recipients.clear(); },
        [](Rotation& r) { r.recipients.assign(33, r.recipients[0]); },
        [](Rotation& r) { r.history.pop_back(); },
        [](Rotation& r) { r.history += "a"; },
        [](Rotation& r) { r.history[10] = 'A'; },
    };
    for (auto& change : breaks) {
        Rotation r = base;
        change(r);
        expect_error([&] { r.transcript(); }, "Invalid rotation payload");
        // The digest is built on the transcript's checks, so it must refuse with the same
        // sentence.
        expect_error([&] { r.digest(); }, "Invalid rotation payload");
    }
    // With the payload intact the next check speaks: the recipients are at epoch 4, not 99. It
    // comes before the context rules, which would refuse epoch 99 too.
    expect_error([&] { base.transcript(); }, "Invalid rotation recipient order or scope");
}

TEST_F(RotationFixture, RecipientOrderAndScope) {
    EXPECT_NO_THROW(rotation.transcript());
    std::vector<std::pair<const char*, std::function<void(Rotation&)>>> breaks = {
        {"same grant id",
         [](Rotation& r) {
             // Equal ids fail because the order is strict, which also rules out listing a grant
             // twice.
             r.recipients[1] = r.recipients[0];
         }},
        {"descending",
         [](Rotation& r) {
             std::swap(r.recipients[0], r.recipients[1]);
         }},
        {"previous epoch",
         [](Rotation& r) {
             // A recipient's grant must carry the rotation's own epoch, here 3; an older one
             // counts as out of scope.
             r.recipients[1].grant.epoch = 2;
         }},
        {"other vault",
         [](Rotation& r) {
             r.recipients[0].grant.enrollment.vault_id = repeat("99", 16);
         }},
        {"empty first id",
         [](Rotation& r) {
             // Nothing sorts below an empty id, so the order check refuses it even in first place,
             // before the grant's own check is reached.
             r.recipients[0].grant.grant_id = "";
         }},
    };
    for (auto& [what, change] : breaks) {
        SCOPED_TRACE(what);
        // The changes leave the signatures stale, which does not show here because transcript()
        // does not verify them.
        Rotation r = rotation;
        change(r);
        expect_error([&] { r.transcript(); }, "Invalid rotation recipient order or scope");
    }
    // Ids compare as unsigned bytes: a byte above 0x7f sorts after every digit, so the order passes and
    // the grant's own check speaks (compared as signed chars it would sort first).
    Rotation high_byte = rotation;
    high_byte.recipients[1].grant.grant_id = "\xe9" + repeat("2c", 15);
    expect_error([&] { high_byte.transcript(); }, "Invalid grant fields");
    // A proper prefix sorts before the longer id, so order passes and the grant's own check speaks.
    Rotation prefix = rotation;
    prefix.recipients[0].grant.grant_id = repeat("1b", 15);
    expect_error([&] { prefix.transcript(); }, "Invalid grant fields");
    Rotation bad_envelope = rotation;
    // Order and scope still hold, so the fault surfaces from the envelope check with its own
    // sentence.
    bad_envelope.recipients[1].grant.envelope.encapped_key = "";
    expect_error([&] { bad_envelope.transcript(); }, "Invalid key envelope");
}

TEST_F(RotationFixture, SignaturesOnlyInTheDigest) {
    Rotation changed = rotation;
    // Picks whichever of the two digits is not already there, so the signature is sure to change
    // and stays valid hex.
    changed.root_signature[0] = changed.root_signature[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(changed.transcript(), rotation.transcript());
    EXPECT_NE(changed.digest(), rotation.digest());
    Rotation device_changed = rotation;
    // The digest takes the signature as text, so even a malformed one gives a digest instead of an
    // error. Only verify judges its form.
    device_changed.device_signature = "not even hex";
    EXPECT_NE(device_changed.digest(), rotation.digest());
    Rotation history_changed = rotation;
    // The history starts with 'a', so 'b' is a real change that still passes the payload check.
    history_changed.history[0] = 'b';
    EXPECT_NE(history_changed.digest(), rotation.digest());
    EXPECT_EQ(history_changed.context(), rotation.context());
}

// The baseline for the refusal tests below: the same rotation, root key and signer grant must pass
// when nothing is altered.
TEST_F(RotationFixture, VerifyAcceptsTheGenuineRotation) {
    EXPECT_NO_THROW(rotation.verify(root_key, signer));
}

TEST_F(RotationFixture, VerifyRefusesSignerFaults) {
    // The signer's own grant is checked first: a bad signature there wins over a mismatched identity.
    SignedGrant bad_signer = signer;
    // The grant names the right root key but is signed by another one. The id changed afterwards
    // would be refused too, so the sentence shows which check runs first.
    bad_signer.signature = sync_protocol::sign(seed(0x99).span(), bad_signer.grant.transcript());
    bad_signer.grant.grant_id = repeat("0b", 16);
    expect_error([&] { rotation.verify(root_key, bad_signer); }, "Invalid signature");

    // This grant is correctly signed, only by a different root, so it fails on the key and not on
    // the signature.
    SignedGrant foreign_root = sign_grant(signer.grant, seed(0x12));
    expect_error([&] { rotation.verify(root_key, foreign_root); }, "Vault authorization key changed");

    struct Case {
        const char* what;
        std::function<void(Grant&)> change;
    };
    // The signer's grant must have the id named in the rotation, belong to the same vault and come
    // from an epoch below 3.
    std::vector<Case> cases = {
        {"another grant",
         [](Grant& g) {
             g.grant_id = repeat("0b", 16);
         }},
        {"another vault",
         [](Grant& g) {
             g.enrollment.vault_id = repeat("99", 16);
         }},
        {"same epoch",
         [](Grant& g) {
             g.epoch = 3;
         }},
        {"newer epoch",
         [](Grant& g) {
             g.epoch = 4;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Grant g = signer.grant;
        c.change(g);
        // The altered grant is signed again with the genuine root. Otherwise the signature check
        // would refuse it before its identity is compared.
        expect_error([&] { rotation.verify(root_key, sign_grant(g, root)); }, "Invalid rotation signer");
    }
    // An older epoch than the one before is fine.
    Grant older = signer.grant;
    older.epoch = 1;
    EXPECT_NO_THROW(rotation.verify(root_key, sign_grant(older, root)));
}

TEST_F(RotationFixture, VerifyRefusesRecipientAndSignatureFaults) {
    Rotation bad_recipient = rotation;
    // A genuine root signature, but made over the other recipient's grant, so it does not fit this
    // one.
    bad_recipient.recipients[1].signature = bad_recipient.recipients[0].signature;
    expect_error([&] { bad_recipient.verify(root_key, signer); }, "Invalid signature");

    Rotation foreign_recipient = rotation;
    // Only the stated root key is replaced and the signature no longer fits it, yet the key
    // mismatch is what gets reported: the key is compared before the signature is checked.
    foreign_recipient.recipients[0].root_public_key = public_key(seed(0x12).span());
    expect_error([&] { foreign_recipient.verify(root_key, signer); }, "Vault authorization key changed");

    Rotation bad_root = rotation;
    // Swapping in the other key's signature over the same transcript shows that the two roles are
    // not interchangeable.
    bad_root.root_signature = bad_root.device_signature;
    expect_error([&] { bad_root.verify(root_key, signer); }, "Invalid signature");

    Rotation bad_device = rotation;
    bad_device.device_signature = bad_device.root_signature;
    expect_error([&] { bad_device.verify(root_key, signer); }, "Invalid signature");

    Rotation upper = rotation;
    upper.device_signature[0] = 'F';
    expect_error([&] { upper.verify(root_key, signer); }, "Invalid hex field");

    Rotation tampered = rotation;
    // 42 is still a valid base revision, so the fields pass and only the signatures reveal the
    // change.
    tampered.base_revision += 1;
    expect_error([&] { tampered.verify(root_key, signer); }, "Invalid signature");

    Rotation broken = rotation;
    // verify has to rebuild the transcript, so a payload fault comes out with its own sentence and
    // not as a bad signature.
    broken.history = "";
    expect_error([&] { broken.verify(root_key, signer); }, "Invalid rotation payload");
}

// The writer's key order is fixed, and the searches pin neighbouring fields by including the text
// between them. The epoch is a bare number here, unlike in the context.
TEST_F(RotationFixture, JsonRoundTrip) {
    std::string text = rotation.to_json();
    EXPECT_TRUE(text.starts_with(R"({"requestId":"30313233343536373839303132333435","vaultId":")"));
    EXPECT_NE(text.find(R"(","epoch":3,"removeDevice":"c0c1)"), std::string::npos);
    EXPECT_NE(text.find(R"(","signerGrantId":")" + repeat("0a", 16) + R"(","recipients":[{"grant":{)"),
              std::string::npos);
    EXPECT_NE(text.find(R"(}],"history":")"), std::string::npos);
    Rotation back = Rotation::parse(text);
    EXPECT_EQ(back, rotation);
    EXPECT_EQ(back.context(), rotation.context());
    EXPECT_EQ(back.transcript(), rotation.transcript());
    EXPECT_EQ(back.digest(), rotation.digest());
    // A detour through the generic JSON tree must not alter a value.
    EXPECT_EQ(Rotation::parse(json::dump(json::parse(text))), rotation);

    Rotation absent = rotation;
    absent.remove_device.reset();
    std::string absent_text = absent.to_json();
    EXPECT_NE(absent_text.find(R"("removeDevice":null,)"), std::string::npos);
    EXPECT_EQ(Rotation::parse(absent_text), absent);
    json::Value without = json::parse(absent_text);
    // The writer emits null for an absent device, while the reader takes null and a missing key as
    // the same thing.
    without.erase("removeDevice");
    EXPECT_EQ(Rotation::from_json(without), absent);
}

TEST_F(RotationFixture, EqualityComparesEveryField) {
    Rotation copy = rotation;
    EXPECT_EQ(copy, rotation);
    // The change sits three levels down, so equality has to reach through the recipients into the
    // enrollment.
    copy.recipients[1].grant.enrollment.expires_at += 1;
    EXPECT_FALSE(copy == rotation);
    Rotation fewer = rotation;
    fewer.recipients.pop_back();
    EXPECT_FALSE(fewer == rotation);
    Rotation absent = rotation;
    absent.remove_device.reset();
    EXPECT_FALSE(absent == rotation);
}

TEST_F(RotationFixture, ReaderRefusals) {
    std::string text = rotation.to_json();
    // Strips the outer braces so that fields can be appended to the raw text, which allows a key
    // to appear twice.
    std::string body = text.substr(1, text.size() - 2);
    // A rotation has twelve fields, and one the reader does not know is an error instead of being
    // skipped.
    expect_error_containing([&] { Rotation::parse("{" + body + R"(,"thirteenth":1})"); },
                            "unknown field `thirteenth`");
    expect_error_containing([&] { Rotation::parse("{" + body + R"(,"epoch":3})"); },
                            "duplicate field `epoch`");
    json::Value v = json::parse(text);
    // These keys are required. removeDevice is left out because its absence is legal.
    for (const char* key :
         {"requestId", "epoch", "recipients", "history", "deviceSignature", "previousDigest"}) {
        SCOPED_TRACE(key);
        json::Value missing = v;
        missing.erase(key);
        expect_error_containing([&] { Rotation::from_json(missing); },
                                std::string("missing field `") + key + "`");
    }
    json::Value bad = v;
    bad["recipients"] = json::Value::object();
    expect_error_containing([&] { Rotation::from_json(bad); }, "expected a sequence");
    bad = v;
    // Reaches a nested grant: its reader's complaint about a negative number must come through the
    // outer one.
    bad["recipients"][0]["grant"]["epoch"] = -3;
    expect_error_containing([&] { Rotation::from_json(bad); }, "expected u64");
    bad = v;
    // The decimal string used in the context is not accepted in JSON, where the revision must be a
    // number.
    bad["baseRevision"] = "41";
    expect_error_containing([&] { Rotation::from_json(bad); }, "invalid type");
    bad = v;
    // Being optional admits null or a missing key, but not a value of another type.
    bad["removeDevice"] = 5;
    expect_error_containing([&] { Rotation::from_json(bad); }, "expected a string");
}
