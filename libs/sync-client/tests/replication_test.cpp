// Snapshot encryption: the plaintext bound, and objects that must fail before or during decryption.
#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/sync_client/replication.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_client;
namespace sp = tolvane::sync_protocol;

namespace {

// Two 64-digit hex halves in one string. The "other key" row below changes just the first half,
// and that alone makes decryption fail.
const std::string kKeys = std::string(64, '1') + std::string(64, '2');

// Fresh ids on each call, with object_id left unset: it is the digest of the encrypted object, so
// tests fill it in after encrypting.
sp::Manifest manifest() {
    sp::Manifest m;
    m.vault_id = new_id();
    m.device_id = new_id();
    m.grant_id = new_id();
    m.commit_id = new_id();
    m.base_revision = 0;
    m.epoch = 1;
    return m;
}

// {"a":"xx…"}: the compact text is the padding plus 8 bytes.
json::Value of_size(std::size_t bytes) {
    // For 524288 bytes the padding is 524280. A size below 8 would wrap around, since std::size_t
    // is unsigned.
    return json::Value{{"a", std::string(bytes - 8, 'x')}};
}

// The fallback text makes a call that wrongly succeeds show up as a mismatch. Exceptions other
// than Error pass through to the test runner.
std::string sentence(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.sentence();
    }
    return "(no error)";
}

} // namespace

TEST(sync_replication, PlaintextIsBoundedAt512KiB) {
    sp::Manifest m = manifest();
    const auto object = replication::encrypt(kKeys, m, of_size(replication::kMaxPlaintext));
    EXPECT_EQ(object.size(), replication::kMaxObject);
    m.object_id = sp::digest(sp::Message(object));
    EXPECT_EQ(replication::decrypt(kKeys, m, object).value(), of_size(replication::kMaxPlaintext));
    // One byte over the bound must be refused by encrypt itself, before any object exists.
    EXPECT_EQ(sentence([&] { replication::encrypt(kKeys, m, of_size(replication::kMaxPlaintext + 1)); }),
              "Shared metadata exceeds 512 KiB; reduce notes or commands before syncing");
}

TEST(sync_replication, ObjectsAreCheckedBeforeAndDuringDecryption) {
    sp::Manifest m = manifest();
    const json::Value document{{"schema", 1}};
    const auto object = replication::encrypt(kKeys, m, document);
    m.object_id = sp::digest(sp::Message(object));
    // The rows below each alter something in this working set, so they prove nothing unless it
    // decrypts first.
    ASSERT_EQ(replication::decrypt(kKeys, m, object).value(), document);

    std::vector<unsigned char> short_object(object.begin(), object.begin() + 39);
    sp::Manifest short_manifest = m;
    // The digest is taken again over the 39 bytes, so the length is what gets this object refused,
    // not a digest mismatch.
    short_manifest.object_id = sp::digest(sp::Message(short_object));
    sp::Manifest other_digest = m;
    other_digest.object_id = std::string(64, 'a');
    sp::Manifest other_commit = m;
    // The object and its digest stay as they were, so the failure shows that decryption also
    // depends on the commit id; the epoch below likewise.
    other_commit.commit_id = new_id();
    sp::Manifest other_epoch = m;
    other_epoch.epoch = 2;
    const std::string other_keys = std::string(64, '3') + std::string(64, '2');
    const struct {
        const char* name;
        // A reference, so the manifests above must outlive the table; object and keys are copies.
        const sp::Manifest& manifest;
        std::vector<unsigned char> object;
        std::string keys;
        std::string expected;
    } cases[] = {
        {"39 bytes", short_manifest, short_object, kKeys, "Snapshot integrity mismatch"},
        {"digest", other_digest, object, "not hex", "Snapshot integrity mismatch"},
        {"bad keys", m, object, std::string(128, 'A'), "Invalid hex field"},
        {"other key", m, object, other_keys, "Snapshot authentication failed"},
        {"other commit", other_commit, object, kKeys, "Snapshot authentication failed"},
        {"other epoch", other_epoch, object, kKeys, "Snapshot authentication failed"},
    };
    // Rows pair faults to pin the order of checks: "digest" also carries unusable keys yet reports
    // the integrity mismatch, so the digest is compared before the keys are parsed. The keys of
    // "bad keys" have the right length but are uppercase, which is refused.
    for (const auto& row : cases)
        EXPECT_EQ(sentence([&] { replication::decrypt(row.keys, row.manifest, row.object); }), row.expected)
            << row.name;
}
