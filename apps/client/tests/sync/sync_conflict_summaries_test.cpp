// Conflict rows summarise records from outside (the remote side is another device's text): control
// characters go, cuts never split a character, credentials are only named, and what a row is labelled
// falls back when the record has no label.
#include "tolvane/app/sync/sync.hpp"
#include "tolvane/sync_client/merge.hpp"
#include "tolvane/sync_client/state.hpp"

#include <gtest/gtest.h>
#include <string>

namespace tolvane::app {
namespace {

using json::Value;
using sync_client::merge::Conflict;
using sync_client::state::Document;

// `times` counts pieces, not bytes: 160 repeats of a two-byte character make 160 characters but
// 320 bytes, which is what lets the cases tell the two kinds of limit apart.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

const std::string kId(32, '1');

// One row for a conflict on `fields` of the host `local` (the remote side holds `remote`).
sync::ConflictView row(Value local, Value remote, std::vector<std::string> fields) {
    // Both sides get the id that the conflict names, so the records are found on each side. The
    // values are taken by copy, so the caller's records stay unchanged.
    local["id"] = kId;
    remote["id"] = kId;
    sync_client::state::Branches b;
    b.local = Document(Value{{"hosts", Value::array({local})}});
    b.remote = Document(Value{{"hosts", Value::array({remote})}});
    b.merged = b.local;
    // The last member is false for a conflict between two existing records; the deletion case
    // further down sets it to true.
    b.conflicts = {Conflict{"hosts", kId, std::move(fields), false}};
    auto rows = sync::conflict_views(b);
    EXPECT_EQ(rows.size(), 1u);
    // at() throws if there is no row, which matters because the EXPECT above doesn't stop the
    // function.
    return rows.at(0);
}

TEST(sync_conflict_summaries, ValuesAreCleanedAndCutOnCharacterBoundaries) {
    struct Case {
        const char* name;
        Value value;
        std::string item;
    };
    // The control character case proves the order of the steps. Its 16 leading characters include
    // 6 controls; removing those first leaves 10 and room for 150 of the x's, whereas cutting at
    // 160 first would leave only 144.
    const Case cases[] = {
        {"two-byte text at the 160 limit", repeat("é", 200), "notes: " + repeat("é", 160)},
        {"a three-byte character as the 160th", repeat("a", 159) + "€€", "notes: " + repeat("a", 159) + "€"},
        {"four-byte text", repeat("😀", 170), "notes: " + repeat("😀", 160)},
        {"C0, DEL and C1 controls removed before the cut",
         "line1\nline2\r\t\u0085\u009f\x7f" + repeat("x", 160), "notes: line1line2" + repeat("x", 150)},
        {"format characters are kept", "a\u200Bb", "notes: a\u200Bb"},
        {"a number as JSON text", 22, "notes: 22"},
        {"a list as compact JSON text", Value::array({"a", "b"}), R"(notes: ["a","b"])"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Only the local side has `notes`, so each case also checks the empty summary of a side
        // without the field.
        const auto r = row(Value{{"label", "web"}, {"notes", k.value}}, Value{{"label", "web"}}, {"notes"});
        EXPECT_EQ(r.local_summary, k.item);
        EXPECT_EQ(r.remote_summary, "") << "a field the record lacks gives no item";
    }
}

TEST(sync_conflict_summaries, TheSummaryIsCutAt480Characters) {
    const std::string text = repeat("ж", 200);
    // Two limits apply in turn: each value is cut to 160 characters, then the joined summary to
    // 480. The address value therefore keeps only 133 characters.
    const auto r = row(Value{{"label", text}, {"notes", text}, {"address", text}}, Value{{"label", "web"}},
                       {"label", "notes", "address"});
    // 7 + 160, "; ", 7 + 160, "; ", 9: 347 characters before the address's own text.
    EXPECT_EQ(r.local_summary, "label: " + repeat("ж", 160) + "; notes: " + repeat("ж", 160) +
                                   "; address: " + repeat("ж", 480 - 347));
    // The label has the same 160 limit as a single value but stands without the field name in
    // front.
    EXPECT_EQ(r.label, repeat("ж", 160));
    EXPECT_EQ(r.remote_summary, "label: web");
}

// The conflict lists four fields, and three of them give fixed text whatever the record holds.
// `name` shows that ordinary fields beside them are still summarised, in the order the conflict
// lists them.
TEST(sync_conflict_summaries, CredentialsAreNamedAndNeverRead) {
    const auto r = row(Value{{"name", "deploy"}, {"secret", "TOP-SECRET"}, {"syncState", "STATE"}},
                       Value{{"name", "deploy"}}, {"keyPassphrase", "name", "secret", "syncState"});
    EXPECT_EQ(r.local_summary, "keyPassphrase: hidden saved credential; name: deploy; secret: hidden saved "
                               "credential; syncState: hidden saved credential");
    EXPECT_EQ(r.remote_summary, r.local_summary) << "named even where the record has no such field";
}

// A label that is text wins over the name. A label that is not text, such as 5, is passed over,
// and a record with no usable text gets a fixed phrase.
TEST(sync_conflict_summaries, LabelsFallBackAndDeletedRecordsSaySo) {
    struct Case {
        Value record;
        const char* label;
    };
    const Case cases[] = {
        {Value{{"label", "web\n"}, {"name", "n"}}, "web"},
        {Value{{"label", 5}, {"name", "deploy"}}, "deploy"},
        {Value{{"address", "10.0.0.5"}}, "10.0.0.5"},
        {Value{{"port", 22}}, "Saved record"},
    };
    // The other side holds nothing but the id that row() adds, so the label has to come from the
    // local record.
    for (const Case& k : cases)
        EXPECT_EQ(row(k.record, Value::object(), {"port"}).label, k.label) << json::dump(k.record);

    // The remote side deleted the record that was changed here.
    sync_client::state::Branches b;
    // Built by hand because row() always puts a record on both sides.
    b.local =
        Document(Value{{"hosts", Value::array({Value{{"id", kId}, {"label", "web"}, {"address", "a"}}})}});
    b.remote = Document(Value{{"hosts", Value::array()}});
    // A deletion conflict carries no field names, yet the surviving side is still summarised by
    // its label and address, without its id.
    b.conflicts = {Conflict{"hosts", kId, {}, true}};
    const auto rows = sync::conflict_views(b);
    // Must stop the test on a wrong count, because rows[0] is read without a bounds check.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "web");
    EXPECT_EQ(rows[0].local_summary, "label: web; address: a");
    EXPECT_EQ(rows[0].remote_summary, "Deleted");

    // Deleted here: the row is labelled as such.
    std::swap(b.local, b.remote);
    // The label follows the local side: the remote record still has the label "web", but the row
    // doesn't borrow it.
    EXPECT_EQ(sync::conflict_views(b).at(0).label, "Deleted record");
}

// Trust records here have no id, so the conflict names them by the key computed from the record.
TEST(sync_conflict_summaries, TrustsAreFoundByTheirKey) {
    const Value trust{
        {"address", "10.0.0.5"}, {"port", 22}, {"algorithm", "ssh-ed25519"}, {"fingerprint", "SHA256:a"}};
    Value changed = trust;
    changed["fingerprint"] = "SHA256:b";
    // The key is taken from the local record only, yet the remote one with another fingerprint
    // must be found by it too, so the fingerprint can't be part of what identifies a trust.
    const std::string key = sync_client::merge::trust_key(trust);
    sync_client::state::Branches b;
    b.local = Document(Value{{"trusts", Value::array({trust})}});
    b.remote = Document(Value{{"trusts", Value::array({changed})}});
    b.conflicts = {Conflict{"trusts", key, {"fingerprint"}, false}};
    const auto rows = sync::conflict_views(b);
    // With neither label nor name in a trust, the row falls back to its address.
    EXPECT_EQ(rows.at(0).label, "10.0.0.5");
    EXPECT_EQ(rows.at(0).local_summary, "fingerprint: SHA256:a");
    EXPECT_EQ(rows.at(0).remote_summary, "fingerprint: SHA256:b");
}

} // namespace
} // namespace tolvane::app
