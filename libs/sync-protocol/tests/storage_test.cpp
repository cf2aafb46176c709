/*
 * Checks how commits and server replies of the sync protocol are written as JSON and read back.
 * The helpers paste ready JSON pieces into a text, so a test can put a wrong type, an extra member
 * or one element too many in an exact place. Commits and pages are read straight from text, while
 * receipts, heads, cursors and single changes are read from a parsed tree, and both routes must
 * enforce the same list limits. Commits refuse a key they don't know, whereas replies skip it.
 */
#include "fixtures.hpp"
#include "tolvane/testing/heap_watch.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_protocol;
using namespace tolvane::sync_protocol::testing;

namespace {

Commit sample_commit() {
    return Commit{"e0e1e2e3e4e5e6e7e8e9eaebecedeeef", 41, 3, {repeat("9e", 32)}, {123, 125, 10}};
}

// Repeats the item as it stands, so it must already be valid JSON: numbers(3, "7") gives [7,7,7],
// a string has to bring its own quotes, and a count of 0 gives an empty list.
std::string numbers(std::size_t count, std::string_view item) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ",";
        out += item;
    }
    return out + "]";
}

// Both arguments go in unescaped and unchecked, which lets the refusal tests pass a string where a
// list belongs. The text starts with the opening brace, so inserting at position 1 adds a leading
// member.
std::string commit_text(const std::string& object_ids, const std::string& envelope) {
    return R"({"commitId":"c","baseRevision":0,"epoch":1,"objectIds":)" + object_ids +
           R"(,"signedEnvelope":)" + envelope + "}";
}

const char* kChange = R"({"receipt":{"commitId":"c1","revision":7,"epoch":2},"deviceId":"d1",)"
                      R"("objectIds":["o1"],"signedEnvelope":[1,2,3]})";

} // namespace

TEST(Commit, WriterOrderAndRoundTrip) {
    Commit c = sample_commit();
    // Compares the exact text, so a change in member order, spacing or the envelope's form as an
    // array of numbers fails here even if the reader would still accept it.
    EXPECT_EQ(c.to_json(), R"({"commitId":"e0e1e2e3e4e5e6e7e8e9eaebecedeeef","baseRevision":41,"epoch":3,)"
                           R"("objectIds":[")" +
                               repeat("9e", 32) + R"("],"signedEnvelope":[123,125,10]})");
    EXPECT_EQ(Commit::parse(c.to_json()), c);
    EXPECT_EQ(Commit::parse(json::dump(json::parse(c.to_json()))), c);
    // The largest unsigned and signed 64-bit values need more digits than a double can hold, so a
    // reader or writer that went through floating point would change them. The empty lists must
    // survive too.
    Commit limits{"x", 18446744073709551615ULL, 9223372036854775807ULL, {}, {}};
    EXPECT_EQ(Commit::parse(limits.to_json()), limits);
}

TEST(Commit, BoundedListsAtTheirLimits) {
    EXPECT_EQ(Commit::parse(commit_text(numbers(4096, R"("o")"), "[]")).object_ids.size(), 4096u);
    expect_error([] { Commit::parse(commit_text(numbers(4097, R"("o")"), "[]")); },
                 "Collection exceeds limit");
    EXPECT_EQ(Commit::parse(commit_text("[]", numbers(1048576, "255"))).signed_envelope.size(), 1048576u);
    // The extra element is a valid byte, so only the count can cause the refusal.
    expect_error([] { Commit::parse(commit_text("[]", numbers(1048577, "0"))); }, "Collection exceeds limit");
}

// The element after the limit is read before the limit is judged: an invalid one fails as itself.
TEST(Commit, TheElementPastTheLimitIsReadFirst) {
    // Inserts before the closing bracket: [0,0] with 256 becomes [0,0,256]. The list must not be
    // empty, or the added comma would come first and break the JSON.
    auto one_more = [](std::string list, std::string_view element) {
        return list.insert(list.size() - 1, "," + std::string(element));
    };
    // Each list now has two faults, one element too many and a last element that is invalid, so
    // the message shows which check ran first.
    const std::string ids = one_more(numbers(4096, R"("o")"), "5");
    const std::string envelope = one_more(numbers(1048576, "0"), "256");
    expect_error_containing([&] { Commit::parse(commit_text(ids, "[]")); }, "invalid type: integer `5`");
    expect_error_containing([&] { Commit::parse(commit_text("[]", envelope)); },
                            "invalid value: integer `256`");
    expect_error_containing(
        [&] {
            // The same order must hold when the list is nested in a change inside a page.
            Page::parse(R"({"data":[{"receipt":{"commitId":"c","revision":1,"epoch":1},"deviceId":"d",)"
                        R"("objectIds":[],"signedEnvelope":)" +
                        envelope + R"(}],"head":{"revision":1,"epoch":1}})");
        },
        "expected u8");
}

// A hostile 8 MiB reply is refused at the element past the limit, holding no more than the limit meanwhile:
// the tree of the whole text would take many times the text's own size.
TEST(Commit, OversizedListsAreRefusedWithoutGrowingPastTheirLimit) {
    // Each element takes two characters with its comma, so 4194304 of them make a list of 8388609
    // characters, just over 8 MiB. The ids below take four characters each, so half as many reach
    // the same length.
    const std::string envelope_text = commit_text("[]", numbers(4 * 1048576, "7"));
    const std::string ids_page =
        R"({"data":[{"receipt":{"commitId":"c","revision":1,"epoch":1},"deviceId":"d",)"
        R"("objectIds":)" +
        numbers(2 * 1048576, R"("o")") + R"(,"signedEnvelope":[]}],"head":{"revision":1,"epoch":1}})";
    const std::pair<std::string, std::function<void(const std::string&)>> cases[] = {
        {envelope_text,
         [](const std::string& text) {
             Commit::parse(text);
         }},
        {ids_page,
         [](const std::string& text) {
             Page::parse(text);
         }},
    };
    // Named members rather than a structured binding: clang 14 cannot capture a binding in a lambda.
    for (const auto& row : cases) {
        const std::string& text = row.first;
        const auto& read = row.second;
        // The heap bound below is a share of the text's size, so it means something only if the
        // text is really this large.
        ASSERT_GE(text.size(), 8u << 20);
        // The texts are built before the measurement starts, so the growth counted comes from
        // reading and from raising the error.
        const std::size_t peak = tolvane::testing::peak_heap_growth(
            [&] { expect_error([&] { read(text); }, "Collection exceeds limit"); });
        // A quarter of the text is about 2 MiB, which leaves room for a list of 1048576 bytes but
        // not for one that keeps growing with the input.
        EXPECT_LT(peak, text.size() / 4) << "peak heap " << peak << " for a text of " << text.size();
    }
}

TEST(Commit, ReaderRefusals) {
    struct Case {
        std::string text;
        std::string part;
    };
    // A row that inserts a member puts it ahead of the regular ones. For the duplicate, the
    // inserted epoch is therefore read first and the regular one is refused, although both hold 1.
    std::vector<Case> cases = {
        {commit_text("[]", "[256]"), "invalid value: integer `256`, expected u8"},
        {commit_text("[]", "[-1]"), "invalid value: integer `-1`, expected u8"},
        {commit_text("[]", "[1.0]"), "invalid type"},
        {commit_text("[]", R"("e3s=")"), "expected at most 1048576 elements"},
        {commit_text(R"("o")", "[]"), "expected at most 4096 elements"},
        {commit_text("[5]", "[]"), "expected a string"},
        {commit_text("[]", "[]").insert(1, R"("extra":true,)"), "unknown field `extra`"},
        {commit_text("[]", "[]").insert(1, R"("epoch":1,)"), "duplicate field `epoch`"},
        {R"({"commitId":"c","baseRevision":0,"epoch":1,"objectIds":[]})", "missing field `signedEnvelope`"},
        {R"({"commitId":"c","baseRevision":-1,"epoch":1,"objectIds":[],"signedEnvelope":[]})",
         "expected u64"},
        {"[]", "expected struct Commit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_error_containing([&] { Commit::parse(c.text); }, c.part);
    }
    // An element error inside the limit is the element's own.
    expect_error_containing([] { Commit::parse(commit_text("[]", "[1,2,300,4]")); }, "expected u8");
}

TEST(Replies, SkipUnknownKeys) {
    EXPECT_EQ(Receipt::from_json(json::parse(R"({"commitId":"c","revision":8,"epoch":2,"new":{}})")),
              (Receipt{"c", 8, 2}));
    EXPECT_EQ(Head::from_json(json::parse(R"({"revision":8,"epoch":2,"commitId":"c","region":"eu"})")),
              (Head{8, 2, "c"}));
    // Cursor takes the epoch first and Head the revision first, so the same two numbers appear
    // here in the opposite order.
    EXPECT_EQ(Cursor::from_json(json::parse(R"({"revision":8,"epoch":2,"opaque":"x"})")), (Cursor{2, 8}));
    Change change = Change::from_json(json::parse(std::string(kChange).insert(1, R"("size":3,)")));
    EXPECT_EQ(change, (Change{Receipt{"c1", 7, 2}, "d1", {"o1"}, {1, 2, 3}}));
    Page page =
        Page::parse(R"({"data":[)" + std::string(kChange) +
                    R"(],"nextCursor":{"epoch":2,"revision":7},"head":{"revision":9,"epoch":2},"more":1})");
    ASSERT_EQ(page.data.size(), 1u);
    // The change read from text equals the one read from a tree with an extra key, so the two
    // routes agree and the skipped key leaves no trace.
    EXPECT_EQ(page.data[0], change);
    EXPECT_EQ(page.next_cursor, (Cursor{2, 7}));
    EXPECT_EQ(page.head, (Head{9, 2, std::nullopt}));
}

TEST(Replies, OptionalFields) {
    // An absent member and an explicit null both read as no value; a value of the wrong type is
    // still refused, as the next test shows.
    EXPECT_FALSE(Head::from_json(json::parse(R"({"revision":0,"epoch":1})")).commit_id);
    EXPECT_FALSE(Head::from_json(json::parse(R"({"revision":0,"epoch":1,"commitId":null})")).commit_id);
    Page empty = Page::parse(R"({"data":[],"head":{"revision":0,"epoch":1}})");
    EXPECT_TRUE(empty.data.empty());
    EXPECT_FALSE(empty.next_cursor);
    EXPECT_FALSE(Page::parse(R"({"data":[],"nextCursor":null,"head":{"revision":0,"epoch":1}})").next_cursor);
}

TEST(Replies, Refusals) {
    struct Case {
        // The rows go through different readers, so each carries its own call rather than a text.
        std::function<void()> read;
        std::string part;
    };
    std::vector<Case> cases = {
        {[] { Head::from_json(json::parse(R"({"revision":0})")); }, "missing field `epoch`"},
        {[] { Head::from_json(json::parse(R"({"revision":0,"epoch":1,"commitId":5})")); },
         "expected a string"},
        {[] { Change::from_json(json::parse(R"({"deviceId":"d","objectIds":[],"signedEnvelope":[]})")); },
         "missing field `receipt`"},
        {[] {
             Change::from_json(json::parse(
                 R"({"receipt":{"commitId":"c","epoch":1},"deviceId":"d","objectIds":[],"signedEnvelope":[]})"));
         },
         "missing field `revision`"},
        {[] {
             // Both heads are identical, so the repetition alone is the reason for the refusal.
             Page::parse(R"({"data":[],"head":{"revision":0,"epoch":1},"head":{"revision":0,"epoch":1}})");
         },
         "duplicate field `head`"},
        {[] { Page::parse(R"({"data":{},"head":{"revision":0,"epoch":1}})"); }, "expected a sequence"},
        {[] { Page::parse(R"({"data":[],"nextCursor":{"epoch":1},"head":{"revision":0,"epoch":1}})"); },
         "missing field `revision`"},
        {[] { Page::parse(R"({"data":[]})"); }, "missing field `head`"},
        {[] { Page::parse(R"({"data":[1],"head":{"revision":0,"epoch":1}})"); }, "expected struct Change"},
        {[] { Receipt::from_json(json::parse(R"({"commitId":"c","revision":"1","epoch":1})")); },
         "invalid type"},
        {[] { Cursor::from_json(json::parse("null")); }, "expected struct Cursor"},
        {[] { Head::from_json(json::parse("[]")); }, "expected struct Head"},
        {[] { Receipt::from_json(json::parse("1")); }, "expected struct Receipt"},
        {[] { Page::parse("true"); }, "expected struct Page"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        expect_error_containing(cases[i].read, cases[i].part);
    }
    // One id over the limit of 4096. The tree reader must count for itself, since parsing into a
    // tree does not apply this limit.
    std::string big = R"({"receipt":{"commitId":"c","revision":1,"epoch":1},"deviceId":"d","objectIds":)" +
                      numbers(4097, R"("o")") + R"(,"signedEnvelope":[]})";
    expect_error([&] { Change::from_json(json::parse(big)); }, "Collection exceeds limit");
}

TEST(Commit, EnvelopeCarriesASignedManifest) {
    SignedManifest s{Manifest{"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
                              "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf", "e0e1e2e3e4e5e6e7e8e9eaebecedeeef", 0, "",
                              1, repeat("9e", 32)},
                     repeat("ab", 64)};
    std::string envelope = s.to_json();
    // The envelope is the manifest's JSON text taken byte by byte, so on the wire it becomes an
    // array of numbers, and turning it back into a string must give a text that parses to the same
    // manifest.
    Commit c{s.manifest.commit_id, 0, 1, {s.manifest.object_id}, {envelope.begin(), envelope.end()}};
    Commit back = Commit::parse(c.to_json());
    std::string bytes(back.signed_envelope.begin(), back.signed_envelope.end());
    EXPECT_EQ(SignedManifest::parse(bytes), s);
}
