/*
 * Checks the parts of remote execution that need no connection: the limits on a command and its
 * timeout, the decoding of output bytes into UTF-8 text, and the JSON form of an Execution. The
 * two checks report by throwing, and error_of turns that into a sentence, empty when nothing was
 * thrown. The JSON test reads back what to_json wrote and then reads forms that it does not write.
 */
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/exec/execution.hpp"
#include "tolvane/testing/errors.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::connection_core::exec;

using tolvane::testing::error_of;

namespace {} // namespace

TEST(ExecChecks, CommandBounds) {
    // White space around a command is fine, but a command of nothing else is refused, U+00A0 and
    // U+3000 included. The length 8 keeps the NUL inside the last string.
    struct Case {
        std::string command;
        bool ok;
    } cases[] = {
        {std::string(8192, 'x'), true},
        {std::string(8193, 'x'), false},
        {" \t\r\n ", false},
        {"", false},
        {"\xC2\xA0\xE3\x80\x80", false}, // only Unicode white space
        {"  ls  ", true},
        {std::string("echo a\0b", 8), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { check_command(c.command); }), c.ok ? "" : "Invalid command")
            << c.command.size();
}

TEST(ExecChecks, TimeoutBound) {
    EXPECT_EQ(error_of([] { check_timeout(std::chrono::seconds(120)); }), "");
    // One nanosecond over must fail, so the limit cannot be compared in whole seconds.
    EXPECT_EQ(error_of([] { check_timeout(std::chrono::seconds(120) + std::chrono::nanoseconds(1)); }),
              "Command timeout exceeds limit");
}

TEST(ExecDecoding, InvalidSequencesBecomeOneReplacementEach) {
    // E2 82 could begin a real character and is replaced as one unit; ED A0 never can, so each
    // byte there is replaced separately. Literals are split where a following letter would be read
    // as part of the hex escape.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"}, // a cut-off sequence is one subpart
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate is three
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_lossy(c.in), c.out);
}

TEST(ExecutionJson, WritesInOrderAndReadsBothForms) {
    Execution e{"completed", "out\n", "", 3u, false};
    auto text = to_json(e);
    EXPECT_EQ(text, R"({"state":"completed","stdout":"out\n","stderr":"","exitStatus":3,"truncated":false})");
    EXPECT_EQ(execution_from_json(json::parse(text)), e);
    // A missing exitStatus reads as no status and an unknown key is skipped, whereas a missing
    // truncated is an error below.
    auto unknown = execution_from_json(
        json::parse(R"({"state":"unknown","stdout":"","stderr":"x","truncated":true,"extra":1})"));
    EXPECT_EQ(unknown, (Execution{"unknown", "", "x", std::nullopt, true}));
    EXPECT_EQ(execution_from_json(json::parse(R"(["unknown","a","b",null,false])")),
              (Execution{"unknown", "a", "b", std::nullopt, false}));
    EXPECT_EQ(
        error_of([] { execution_from_json(json::parse(R"({"state":"unknown","stdout":"","stderr":""})")); }),
        "missing field `truncated`");
    // A repeated key must fail, but the wording is left open.
    EXPECT_NE(error_of([] {
                  execution_from_json(json::parse(
                      R"({"state":"unknown","state":"x","stdout":"","stderr":"","truncated":false})"));
              }),
              "");
}
