/*
 * Checks that secret text does not outlive the records, documents and strings that held it. A
 * sample document is given marked secrets, then read, cloned, edited, written or destroyed inside
 * a watched callable that counts freed blocks still holding the marker. Text short enough to sit
 * inside its own object has no heap block to watch, so other checks search the object's raw
 * storage directly. Objects under test have to die inside the watched callable, or their releases
 * are not counted.
 */
#include "records_fixture.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/testing/heap_watch.hpp"

#include <cstring>
#include <gtest/gtest.h>

// Wiping checks: every heap block given back while a check watches is searched for a marker that only
// secret texts carry.
namespace {

constexpr char kMarker[] = "Zq7MARK";

// The length passed is 7, without the terminating zero, so the marker is also found with more text
// behind it, as in "Zq7MARK1".
bool holds_marker(const void* p, std::size_t size) {
    return memmem(p, size, kMarker, sizeof kMarker - 1) != nullptr;
}

// Counts the released blocks that still held a marker while `f` ran.
template <class F> int marked_blocks_released(F&& f) {
    return tolvane::testing::released_blocks_holding({tolvane::testing::pattern(kMarker)}, f);
}

} // namespace

namespace tolvane::vault::records {
namespace {

// A document whose secrets, short (inside the string object) and long (on the heap), carry the marker.
// Built before a check watches: the plain string it is edited in is not wiped on growth.
SecretString marked_document() {
    std::string text = fixture::kRichDocument;
    // Replaces the first match only. A failed ASSERT leaves just this lambda, so the document is
    // then built without that marker and the test is reported as failed.
    auto put = [&](const std::string& from, const std::string& to) {
        auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    put(R"("secret":"hunter2")", R"("secret":"Zq7MARK1")");
    put(R"("keyPassphrase":"pp")", R"("keyPassphrase":"Zq7MARK2 a passphrase long enough for the heap")");
    put(R"("tags":["prod","eu"])", R"("tags":["Zq7MARK3","Zq7MARK4 a tag that lives on the heap"])");
    put(R"("notes":"careful")", R"("notes":"Zq7MARK5 notes \n with an escape")");
    put(R"("orientation":"columns","ratio":60)", R"("orientation":"Zq7MARK6","ratio":60)");
    put(R"("journal")", R"("Zq7MARK7 the sync journal, long enough to leave the short buffer")");
    SecretString out(text);
    wipe_string(text);
    return out;
}

TEST(Wiping, TheCheckSeesAnUnwipedBlock) {
    // A positive control: without it, a watch that sees nothing would let the zero counts below
    // pass. The text outgrows the short buffer, so deleting the string frees a block with the
    // marker in it.
    int marked = marked_blocks_released([] {
        auto* plain = new std::string("Zq7MARK in an ordinary string that is never wiped");
        delete plain;
    });
    EXPECT_GE(marked, 1);
}

TEST(Wiping, DocumentLifeLeavesNoSecretInReleasedMemory) {
    SecretString bytes = marked_document();
    int marked = marked_blocks_released([&] {
        VaultData d = read_document(bytes);
        VaultData copy = d.clone();
        // Copying a record and then growing its tag list makes the vector release its old buffer,
        // a path that destroying the document alone would not take.
        Host edited = copy.hosts[0];
        edited.tags.push_back(Text("Zq7MARK8 pushed to force the tag list to grow"));
        edited.tags.push_back(Text("Zq7MARK9"));
        copy.hosts[0] = std::move(edited);
        copy.identities.push_back(copy.identities[0]);
        copy.identities.erase(copy.identities.begin());
        SecretString written = write_document(copy);
        // Shows that the secrets really went through the writer; a count of zero would mean
        // nothing for a document that had lost them.
        EXPECT_NE(written.find(kMarker), SecretString::npos);
        VaultData again = read_document(written);
        again.wipe();
        EXPECT_TRUE(again.hosts.empty() && again.identities.empty() && again.sync_state.empty());
    });
    EXPECT_EQ(marked, 0);
}

TEST(Wiping, FailedReadsLeaveNoSecretInReleasedMemory) {
    SecretString bytes = marked_document();
    int marked = marked_blocks_released([&] {
        // A syntax fault after the secrets, and a record fault after them.
        SecretString broken = bytes;
        // The closing brace becomes ",]", so the parser meets the fault only after it has taken in
        // the secrets.
        broken.replace(broken.size() - 1, 1, ",]");
        EXPECT_THROW(read_document(broken), Error);
        SecretString unknown = bytes;
        // Here the JSON stays well formed and only the member "zzz" is unknown, so the refusal
        // comes from reading the records.
        unknown.replace(unknown.size() - 1, 1, R"(,"zzz":1})");
        EXPECT_THROW(read_document(unknown), Error);
    });
    EXPECT_EQ(marked, 0);
}

TEST(Wiping, RecordsOnTheirOwnAndMovedFromRecords) {
    // Placement in a plain byte array keeps the storage readable after the destructor has run. The
    // marker's 7 characters fit inside the string object, where the heap watch could not see them.
    alignas(Identity) unsigned char storage[sizeof(Identity)];
    auto* identity =
        new (storage) Identity{Text("id"), Text("n"), Text("password"), Text("Zq7MARK"), Text(), true};
    identity->~Identity();
    EXPECT_FALSE(holds_marker(storage, sizeof storage));

    Identity source{Text("id"), Text("n"), Text("password"), Text("Zq7MARK"), Text(), true};
    // A move of a short string copies its characters, so the source has to be wiped by the move
    // itself, while the target must still hold the secret.
    Identity target = std::move(source);
    EXPECT_FALSE(holds_marker(&source, sizeof source));
    EXPECT_TRUE(holds_marker(&target, sizeof target));

    alignas(WorkspaceTemplate) unsigned char layout_storage[sizeof(WorkspaceTemplate)];
    auto* layout = new (layout_storage) WorkspaceTemplate{};
    layout->tree = WorkspaceNode::split("Zq7MARK", 50, WorkspaceNode::leaf(0), WorkspaceNode::leaf(1));
    layout->tabs.push_back(WorkspaceTab{Text("Zq7MARK"), Text("t")});
    int marked = marked_blocks_released([&] { layout->~WorkspaceTemplate(); });
    EXPECT_EQ(marked, 0);
    EXPECT_FALSE(holds_marker(layout_storage, sizeof layout_storage));
}

TEST(Wiping, ExplicitWipeZeroesCollectionStorage) {
    SecretString bytes = marked_document();
    VaultData d = read_document(bytes);
    // Pointer and size are taken before the wipe, which empties the vector. Capacity is used
    // rather than size so that slots past the last element are searched too; the reads below rely
    // on the wipe keeping this buffer allocated.
    const unsigned char* identities = reinterpret_cast<const unsigned char*>(d.identities.data());
    const std::size_t identity_bytes = d.identities.capacity() * sizeof(Identity);
    d.wipe();
    EXPECT_EQ(d.schema, 0u);
    EXPECT_FALSE(holds_marker(identities, identity_bytes));
    for (std::size_t i = 0; i < identity_bytes; ++i)
        ASSERT_EQ(identities[i], 0) << "byte " << i;
}

} // namespace
} // namespace tolvane::vault::records
