/*
 * Pins down the JSON layer from end to end: text is parsed into a tree of values, readers take
 * typed fields out of that tree, and writers turn calls back into text or into another tree.
 * Refusals are compared by their wording, including line and column where the parser gives them,
 * so rewording an error breaks these tests. Round trips join the two directions: written text is
 * parsed again and compared with what went in. The tests share no state beyond the parse_error
 * helper, so they can run in any order.
 */
#include "tolvane/common/json.hpp"

#include <cstdio>
#include <gtest/gtest.h>

namespace json = tolvane::json;
using tolvane::Error;

namespace {
// Turns the outcome of a parse into one string, so a table can list refusals and successes side by
// side. Only Error is caught: another exception, such as the std::logic_error for too many bounded
// lists, passes through and fails the calling test.
std::string parse_error(std::string_view text, json::ParseOptions options = {}) {
    try {
        json::parse(text, options);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}
} // namespace

TEST(JsonParse, RefusesMalformedInputWithPositions) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1 and name the offending byte: in the duplicate case the second "b" opens
    // at byte 14, and that quote is what gets reported. Two cases differ. At the end of input the
    // column is that of the last byte read, so 4 for `[1,2` and 0 for empty text, and a number out
    // of range is reported where it starts, so 1e400 gives column 1.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"{\"b\":1,\"a\":2,\"b\":3}", "duplicate field `b` at line 1 column 14"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\"\n 1}", "expected `:` at line 2 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, DuplicatesLastWinsWhenAsked) {
    auto v = json::parse(R"({"b":1,"a":2,"b":3})", {json::Duplicates::LastWins});
    EXPECT_EQ(v.at("b").get<int>(), 3);
}

TEST(JsonParse, NestingLimit) {
    // 127 open arrays are the deepest text accepted. The 128th bracket is refused as it is met,
    // which is why the error names column 128 although the closing brackets are all there.
    std::string ok(127, '[');
    ok += std::string(127, ']');
    EXPECT_NO_THROW(json::parse(ok));
    std::string deep(128, '[');
    deep += std::string(128, ']');
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
    // At this depth a parser that recursed without counting could exhaust the stack, so the
    // refusal has to come from the limit. Only the start of the message is compared; rfind with
    // position 0 is a prefix test.
    std::string huge(100000, '[');
    huge += std::string(100000, ']');
    EXPECT_EQ(parse_error(huge).rfind("recursion limit exceeded", 0), 0u);
}

// Lists bounded by path while parsing: only the array at the path is bounded, every element there is
// checked as it is read, and the one past the limit is refused once it has been read.
TEST(JsonParse, BoundedListsByPath) {
    // A path step is either an object key or kEachElement, which stands for any element of an
    // array. The second entry therefore bounds "bytes" separately in every object inside "data",
    // at three elements each.
    const json::BoundedList lists[] = {
        {{"ids"}, 2, json::ListElements::Texts},
        {{"data", json::kEachElement, "bytes"}, 3, json::ListElements::Bytes},
    };
    const json::ParseOptions bounded{json::Duplicates::Refuse, lists};
    struct Case {
        std::string text;
        std::string error; // "" when the text reads
    };
    // The order of checks decides which error wins. In ["a","b",5] the 5 is already past the limit
    // of 2, yet its type is reported, because an element is checked before it is counted against
    // the limit. With "ids" given twice, the first list fails before the duplicate key is reached.
    // Errors from the bounds carry no position, while a syntax error inside a bounded list still
    // does: the stray brace is byte 23.
    const Case cases[] = {
        {R"({"ids":["a","b"]})", ""},
        {R"({"ids":[]})", ""},
        {R"({"ids":["a","b","c"]})", "Collection exceeds limit"},
        {R"({"ids":["a","b",5]})", "invalid type: integer `5`, expected a string"},
        {R"({"ids":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"ids":["a","b","c"],"ids":[]})", "Collection exceeds limit"},
        {R"({"ids":"abc"})", ""},                   // not an array: left to the record reader
        {R"({"other":{"ids":["a","b","c"]}})", ""}, // another path
        {R"([{"ids":["a","b","c"]}])", ""},         // an element is no key
        {R"({"data":[{"bytes":[0,255,7]},{"bytes":[]}]})", ""},
        {R"({"data":[{"bytes":[0,1,2,3]}]})", "Collection exceeds limit"},
        {R"({"data":[{"bytes":[0,1,2,256]}]})", "invalid value: integer `256`, expected u8"},
        {R"({"data":[{"bytes":[-1]}]})", "invalid value: integer `-1`, expected u8"},
        {R"({"data":[{"bytes":[1.5]}]})", "invalid type: floating point `1.5`, expected u8"},
        {R"({"data":{"x":{"bytes":[0,1,2,3]}}})", ""}, // a key is no element
        {R"({"data":[{"bytes":[0,1}]})", "expected `,` or `]` at line 1 column 23"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_error(c.text, bounded), c.error.empty() ? "<no error>" : c.error) << c.text;

    const json::Value v = json::parse(R"({"data":[{"bytes":[0,255,7]}],"ids":["a"]})", bounded);
    // A list bounded as Bytes becomes one binary value instead of an array of numbers, so code
    // reading it must use get_binary. A list bounded as Texts stays an ordinary array of strings.
    ASSERT_TRUE(v.at("data").at(0).at("bytes").is_binary());
    const auto& bytes = v.at("data").at(0).at("bytes").get_binary();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), (std::vector<std::uint8_t>{0, 255, 7}));
    EXPECT_EQ(v.at("ids"), json::Value::array({"a"}));
    // Without bounds the same text reads as plain arrays.
    EXPECT_TRUE(json::parse(R"({"ids":["a","b","c"]})").at("ids").is_array());
}

TEST(JsonParse, SixtyFourBoundedListsAtMost) {
    std::vector<std::string> keys;
    for (int i = 0; i < 65; ++i)
        keys.push_back("k" + std::to_string(i));
    std::vector<json::BoundedList> lists;
    for (const auto& key : keys)
        lists.push_back({{key}, 1, json::ListElements::Texts});
    // The span covers k0 to k63, so k63 tests that the last permitted entry is still enforced. The
    // key k64 lies outside it, and its two elements pass although the same limit of 1 is in the
    // full vector.
    const json::ParseOptions all{json::Duplicates::Refuse, std::span(lists).first(64)};
    EXPECT_EQ(parse_error(R"({"k63":["a","b"]})", all), "Collection exceeds limit");
    EXPECT_EQ(parse_error(R"({"k0":["a"],"k64":["a","b"]})", all), "<no error>");
    // All 65 lists are refused even for an empty object, so the count is checked whether or not a
    // listed path occurs in the text. This is a std::logic_error, a caller's mistake and not bad
    // input, hence no parse_error here.
    EXPECT_THROW(json::parse("{}", {json::Duplicates::Refuse, lists}), std::logic_error);
}

TEST(JsonParse, NumberKindsAreKept) {
    // The values sit on the edges of the integer kinds. 18446744073709551615 is 2^64-1 and still
    // unsigned; one more no longer fits and becomes a float. -9223372036854775808 is -2^63, the
    // lowest signed value. 1.0 stays a float although it is whole.
    auto v = json::parse(R"([1,-1,1.0,18446744073709551615,18446744073709551616,-9223372036854775808])");
    EXPECT_TRUE(v[0].is_number_unsigned());
    EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
    EXPECT_TRUE(v[2].is_number_float());
    EXPECT_EQ(v[3].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(v[4].is_number_float());
    EXPECT_EQ(v[5].get<std::int64_t>(), INT64_MIN);
}

TEST(JsonParse, EscapesAndSurrogates) {
    // The raw string hands the escapes to the parser undecoded. The pair d83d, de00 combines as
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is the four bytes F0 9F 98 80 in UTF-8.
    // Encoding each half by itself would give invalid UTF-8.
    auto v = json::parse(R"(["\u00e9\ud83d\ude00\n\/"])");
    EXPECT_EQ(v[0].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n/");
    EXPECT_EQ(parse_error(R"("\ude00")"), "lone leading surrogate in hex escape at line 1 column 8");
}

TEST(JsonReader, ScalarKindsAndMessages) {
    struct Case {
        std::string text;
        std::string error;
    };
    // An integer outside 0 to 65535 is an invalid value, while every other kind is an invalid
    // type. 1.0 belongs to the second group: a float is not converted, even when it is whole.
    const Case cases[] = {
        {"70000", "invalid value: integer `70000`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"1.5", "invalid type: floating point `1.5`, expected u16"},
        {"1.0", "invalid type: floating point `1.0`, expected u16"},
        {"\"x\"", "invalid type: string \"x\", expected u16"},
        {"null", "invalid type: null, expected u16"},
        {"true", "invalid type: boolean `true`, expected u16"},
        {"{}", "invalid type: map, expected u16"},
        {"[]", "invalid type: sequence, expected u16"},
    };
    for (const auto& c : cases) {
        try {
            json::read_u16(json::parse(c.text));
            // Without this line a read that wrongly succeeds would leave the try block unnoticed
            // and the case would pass.
            ADD_FAILURE() << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_EQ(json::read_u16(json::parse("65535")), 65535);
    EXPECT_EQ(json::read_u16(json::parse("0")), 0);
}

// The quoted text goes whatever it holds (escaped quotes and backslashes included); the rest stays.
TEST(JsonReader, SentencesWithoutQuotedStrings) {
    struct Case {
        std::string value; // the JSON text of the value read as a u16
        std::string shown;
    };
    // The space before the quoted text goes with it, so `string "x", expected` becomes `string,
    // expected`. The value ending in a backslash is the hard case: the message shows it as two
    // backslashes and then the closing quote. Looking only at the character before the quote would
    // take it for an escaped one and run past the end of the string. Text in backticks is kept.
    const Case cases[] = {
        {R"("sk-secret")", "invalid type: string, expected u16"},
        {R"("a \"quoted\" word")", "invalid type: string, expected u16"},
        {R"("ends in a backslash \\")", "invalid type: string, expected u16"},
        {"\"\"", "invalid type: string, expected u16"},
        {"70000", "invalid value: integer `70000`, expected u16"},
    };
    for (const auto& c : cases) {
        try {
            json::read_u16(json::parse(c.value));
            ADD_FAILURE() << c.value;
        } catch (const Error& e) {
            EXPECT_EQ(json::without_quoted_strings(e.what()), c.shown) << c.value;
        }
    }
    // Two quoted texts in one sentence, and one cut short at the end.
    EXPECT_EQ(json::without_quoted_strings(R"(key string "a" then string "b\"c" end)"),
              "key string then string end");
    // The quoted text has no closing quote and ends in a lone backslash, so there is no escaped
    // character left to skip. Everything from the quote onward is dropped.
    EXPECT_EQ(json::without_quoted_strings(R"(cut string "abc\)"), "cut string");
}

TEST(JsonReader, ObjectFields) {
    auto v = json::parse(R"({"id":"a","port":null})");
    // The list names the keys an object may have, not those it must have: "groupId" is absent and
    // construction still succeeds. A null "port" and a missing "groupId" both read as empty
    // through the optional calls, and only a required read turns absence into an error.
    json::ObjectReader r(v, "Host", {"id", "port", "groupId"});
    EXPECT_EQ(r.string("id"), "a");
    EXPECT_FALSE(r.optional_u16("port"));
    EXPECT_FALSE(r.optional_string("groupId"));
    try {
        r.string("groupId");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "missing field `groupId`");
    }
    // Unknown keys are refused by the constructor, before any field is read. The wording depends
    // on the number of allowed keys: a single one is named directly, several follow "one of".
    try {
        json::ObjectReader(v, "Host", {"id"});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "unknown field `port`, expected `id`");
    }
    try {
        json::ObjectReader(v, "Host", {"id", "label", "address"});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "unknown field `port`, expected one of `id`, `label`, `address`");
    }
    try {
        json::ObjectReader(json::parse("[]"), "Host", {"id"});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid type: sequence, expected struct Host");
    }
}

TEST(JsonReader, DefaultOnlyWhenMissingNeverForNull) {
    auto v = json::parse(R"({"kind":null,"favorite":null})");
    json::ObjectReader r(v, "Snippet", {"kind", "favorite", "notes"});
    EXPECT_EQ(r.string_or("notes", "none"), "none");
    // The unary plus turns each captureless lambda into a plain function pointer. Two lambdas have
    // different types, and the braced list needs a single one.
    for (auto read : {+[](const json::ObjectReader& in) { (void)in.string_or("kind", "command"); },
                      +[](const json::ObjectReader& in) {
                          (void)in.boolean_or("favorite", false);
                      }}) {
        try {
            read(r);
            ADD_FAILURE() << "null took the default";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("invalid type: null, expected ", 0), 0u) << e.what();
        }
    }
}

TEST(JsonWriter, KeepsFieldOrderAndEscapes) {
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .key("z")
        .string("a\"\\\n\x01\x7f/")
        .key("a")
        .begin_array()
        .unsigned_int(1)
        .null()
        .end_array();
    // Keys written one by one keep the order of the calls (z, a, b), but a parsed value comes out
    // with its keys sorted: "y" precedes "x" in the source text and follows it in the output.
    w.key("b").value(json::parse(R"({"y":[true,-2,1.5],"x":{}})")).end_object();
    EXPECT_EQ(out,
              "{\"z\":\"a\\\"\\\\\\n\\u0001\x7f/\",\"a\":[1,null],\"b\":{\"x\":{},\"y\":[true,-2,1.5]}}");
}

TEST(JsonWriter, EveryCharacterAtEveryPlaceRoundTrips) {
    // Escapes are written between runs of plain text; a run boundary off by one loses or repeats a byte.
    const auto escaped = [](unsigned char c) -> std::string {
        switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            if (c < 0x20) {
                // Seven bytes hold the backslash, the u, four hexadecimal digits and the
                // terminating NUL.
                char buffer[7];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                return buffer;
            }
            return std::string(1, char(c));
        }
    };
    for (int c = 0; c < 0x80; ++c) {
        SCOPED_TRACE(c);
        const std::string one(1, char(c));
        const std::string e = escaped(static_cast<unsigned char>(c));
        // The character stands alone, before plain text, after it, and doubled between plain text
        // and a two-byte sequence. In the doubled case the run between two escapes is empty: for a
        // newline, a, \n, \n and é must give exactly two escapes and lose neither neighbour.
        const struct {
            std::string text;
            std::string quoted;
        } cases[] = {
            {one, "\"" + e + "\""},
            {one + "ab", "\"" + e + "ab\""},
            {"ab" + one, "\"ab" + e + "\""},
            {"a" + one + one + "\xC3\xA9", "\"a" + e + e + "\xC3\xA9\""},
        };
        for (const auto& k : cases) {
            std::string out;
            json::append_quoted(out, k.text);
            EXPECT_EQ(out, k.quoted);
            EXPECT_EQ(json::parse(out).get<std::string>(), k.text);
        }
    }
}

TEST(JsonTree, EqualityComparesKindAndContent) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"1", "1", true},
        {"1", "1.0", false},
        {"-1", "-1.0", false},
        {"18446744073709551615", "18446744073709551615", true},
        {"0", "-0", true}, // both the unsigned zero
        {"0.0", "-0.0", true},
        {R"("a")", R"("a")", true},
        {R"("a")", R"("A")", false},
        {R"("é")", R"("\u00e9")", true},
        {"null", "false", false},
        {"[1,2]", "[2,1]", false},
        {"[1,[2,{}]]", "[1,[2,{}]]", true},
        {"[1]", "[1,1]", false},
        {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})", true},
        {R"({"a":1})", R"({"a":1,"b":null})", false},
        {R"({"a":1})", R"({"b":1})", false},
        {R"({"a":{"x":1}})", R"({"a":{"x":1.0}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(json::equal(json::parse(c.a), json::parse(c.b)), c.equal);
        // Both directions are compared because a walk over the first object's keys alone would
        // call {"a":1} equal to {"a":1,"b":null}; the swapped call would expose that.
        EXPECT_EQ(json::equal(json::parse(c.b), json::parse(c.a)), c.equal);
    }
    // A signed integer that is not negative is the unsigned kind.
    EXPECT_TRUE(json::equal(json::Value(std::int64_t{5}), json::Value(std::uint64_t{5})));
}

TEST(JsonTree, EqualityHasNoDepthLimit) {
    json::Value a = json::Value::array(), b = json::Value::array();
    // Both pointers follow the innermost array. A parent gets no further element after its child
    // is added, so the child does not move and the pointer stays valid. The trees are built by
    // hand because the parser refuses such depth.
    json::Value *x = &a, *y = &b;
    for (int i = 0; i < 100000; ++i) {
        x = &x->emplace_back(json::Value::array());
        y = &y->emplace_back(json::Value::array());
    }
    EXPECT_TRUE(json::equal(a, b));
    // The only difference lies at the very bottom, so the comparison has to descend through all
    // 100000 levels to find it.
    y->push_back(1);
    EXPECT_FALSE(json::equal(a, b));
}

TEST(JsonTree, TreeWriterBuildsWhatTheTextWriterWrites) {
    // A generic lambda, so the same calls drive both writers and any difference comes from the
    // writers themselves.
    auto write = [](auto& w) {
        w.begin_object().key("z").unsigned_int(18446744073709551615ull).key("a").begin_array();
        w.string("x\"\n").signed_int(-3).boolean(true).null().begin_object().end_object();
        w.begin_array().end_array().end_array().key("m").begin_object().key("k").string("").end_object();
        w.end_object();
    };
    std::string text;
    json::Writer text_writer(text);
    write(text_writer);
    json::Value tree;
    json::TreeWriter tree_writer(tree);
    write(tree_writer);
    // The text has its keys in call order (z, a, m) while the tree dumps them sorted, so the text
    // is parsed before comparing and the two strings are never compared directly.
    EXPECT_TRUE(json::equal(tree, json::parse(text)));
    EXPECT_EQ(json::dump(tree),
              R"({"a":["x\"\n",-3,true,null,{},[]],"m":{"k":""},"z":18446744073709551615})");
    EXPECT_TRUE(tree["z"].is_number_unsigned());
}
