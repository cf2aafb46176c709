/*
 * Pins down the text format between the page and the shell in both directions. Incoming messages
 * go through parse_page_call, which splits off the user-activation digit and yields a command with
 * its arguments; outgoing results are compared with their exact text. Terminal traffic has forms
 * of its own, Base64 text for input and a line of JSON followed by Base64 for output. The last
 * tests cover who may call a shell command and which addresses count as the application's origin.
 */
#include "page_protocol.hpp"
#include "tolvane/app/core/arguments.hpp"
#include "tolvane/common/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::shell {
namespace {

TEST(PageProtocol, ReadsCallsAndDefaultsMissingArguments) {
    PageCall call = parse_page_call(R"(0 {"cmd":"vault_unlock","args":{"secret":"s","recovery":false}})");
    EXPECT_EQ(call.command, "vault_unlock");
    EXPECT_EQ(call.args["secret"], "s");
    // A call without "args" still yields an object, so a command can look up its keys and report
    // the missing one.
    EXPECT_TRUE(parse_page_call(R"(0 {"cmd":"startup_status"})").args.is_object());
    EXPECT_TRUE(parse_page_call(R"(0 {"cmd":"startup_status","args":null})").args.empty());
}

// The digit before the space is the sole source of the flag: the same call reads as activated
// after 1 and as not activated after 0.
TEST(PageProtocol, ReadsTheUserActivationBeforeTheCall) {
    EXPECT_TRUE(
        parse_page_call(R"(1 {"cmd":"agent_decide","args":{"id":"j","approve":true}})").user_activation);
    EXPECT_FALSE(
        parse_page_call(R"(0 {"cmd":"agent_decide","args":{"id":"j","approve":true}})").user_activation);
    // A call's own keys never stand for it.
    EXPECT_FALSE(parse_page_call(R"(0 {"cmd":"agent_decide","args":{"id":"j"},"userActivation":true})")
                     .user_activation);
}

TEST(PageProtocol, RefusesMalformedMessages) {
    // The first seven after the empty text fail on what follows a valid prefix or on nothing
    // following it; the last five fail on the prefix itself, which must be exactly 0 or 1 and one
    // space, with nothing before it.
    for (const char* text : {"", "0 ", "0 []", R"(0 {"args":{}})", R"(0 {"cmd":5})", "0 {\"cmd\":\"x\"",
                             R"(0 {"cmd":"x","args":[1]})", R"({"cmd":"x"})", R"(1{"cmd":"x"})",
                             R"(2 {"cmd":"x"})", R"(true {"cmd":"x"})", R"( 1 {"cmd":"x"})"})
        EXPECT_THROW(parse_page_call(text), Error) << text;
}

// The largest message the page sends (an 8 MiB host list of quotes, each escaped) is taken; one byte over
// the bound is refused with its sentence before any parsing, malformed or not.
TEST(PageProtocol, AMessageAboveTheLargestThePageSendsIsRefusedUnparsed) {
    const std::string head = R"(1 {"cmd":"vault_preview_import","args":{"format":"json","source":")";
    const std::string tail = R"("}})";
    std::string quotes;
    // Each quote takes two bytes in the message, a backslash and the quote, but one once parsed.
    // The 8 MiB value therefore travels as 16 MiB, still under the bound.
    for (std::size_t i = 0; i < 8 * 1024 * 1024; ++i)
        quotes += "\\\"";
    // The parsed call is a temporary that lives to the end of this statement, so the size is read
    // through a reference without copying the 8 MiB string.
    EXPECT_EQ(parse_page_call(head + quotes + tail).args["source"].get_ref<const std::string&>().size(),
              8u * 1024 * 1024);

    // The filler makes up whatever head and tail leave of the bound, so the message is well formed
    // and exactly at the limit.
    const std::string at_bound =
        head + std::string(kMaxPageMessageBytes - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(at_bound.size(), kMaxPageMessageBytes);
    EXPECT_EQ(parse_page_call(at_bound).command, "vault_preview_import");
    // The first message is valid JSON one byte too long; the second lacks even the prefix. Both
    // must give the size sentence, which shows that the length is checked before the format.
    for (const std::string& over :
         {head + std::string(kMaxPageMessageBytes - head.size() - tail.size() + 1, 'a') + tail,
          std::string(kMaxPageMessageBytes + 1, '[')}) {
        try {
            parse_page_call(over);
            ADD_FAILURE() << "an oversized message was taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.sentence(), "Command message exceeds 24 MiB");
        }
    }
}

TEST(PageProtocol, RepliesAreEnvelopes) {
    EXPECT_EQ(reply_value(json::Value(nullptr)), R"({"ok":null})");
    EXPECT_EQ(reply_json_text(R"({"a":1})"), R"({"ok":{"a":1}})");
    EXPECT_EQ(reply_error("Vault is locked"), R"({"err":"Vault is locked"})");
    // Four bytes leave one over after the first group of three, so the text ends in two padding
    // signs: 0, 1, 254 give "AAH+" and 255 gives "/w==".
    std::array<std::uint8_t, 4> bytes{0, 1, 254, 255};
    EXPECT_EQ(reply_bytes(bytes), R"({"bytes":"AAH+/w=="})");
}

TEST(PageProtocol, TerminalEventsAreALineOfJsonThenAllTheirBytesAsOneBase64) {
    using connection_core::session::Event;
    std::vector<unsigned char> every_byte(256);
    for (std::size_t i = 0; i < every_byte.size(); ++i)
        every_byte[i] = static_cast<unsigned char>(i);
    // Eight events of 8192 bytes make 65536 in all. As 8192 is not a multiple of 3, encoding each
    // event by itself would put padding in the middle of the text, and the comparison with one
    // encoding of all the bytes would fail.
    std::vector<unsigned char> largest(8192, 'x');
    std::vector<Event> full;
    std::vector<unsigned char> full_bytes;
    for (std::uint64_t sequence = 1; sequence <= 8; ++sequence) {
        full.push_back(Event::output(largest, sequence));
        full_bytes.insert(full_bytes.end(), largest.begin(), largest.end());
    }
    std::string full_events;
    for (std::uint64_t sequence = 1; sequence <= 8; ++sequence)
        full_events += (sequence > 1 ? "," : "") +
                       std::string(R"({"kind":"output","length":8192,"sequence":)") +
                       std::to_string(sequence) + "}";
    // The expected texts also fix the edges: an empty list still gets its line feed, events
    // without output leave nothing after it, and the largest 64-bit sequence must appear digit for
    // digit, which a detour through a double would round.
    const std::pair<std::vector<Event>, std::string> cases[] = {
        {{}, "[]\n"},
        {{Event::output({0, 1, 254, 255}, 7)},
         "[{\"kind\":\"output\",\"length\":4,\"sequence\":7}]\nAAH+/w=="},
        // Bytes of consecutive events are one stream: "hi" and "!" encode as "hi!", with no padding between.
        {{Event::output({}, 1), Event::output({104, 105}, 2), Event::output({33}, 3)},
         R"([{"kind":"output","length":0,"sequence":1},{"kind":"output","length":2,"sequence":2},)"
         "{\"kind\":\"output\",\"length\":1,\"sequence\":3}]\naGkh"},
        // A message's line feed is escaped: the first line feed always ends the events.
        {{Event::failure("x\n\"bytes\":[1] \\"), Event::closed(std::nullopt)},
         R"([{"kind":"failure","message":"x\n\"bytes\":[1] \\"},{"kind":"closed","exitStatus":null}])"
         "\n"},
        {{Event::output({65}, 18446744073709551615u), Event::closed(4294967295u)},
         R"([{"kind":"output","length":1,"sequence":18446744073709551615},)"
         "{\"kind\":\"closed\",\"exitStatus\":4294967295}]\nQQ=="},
        {{Event::output(every_byte, 3)},
         "[{\"kind\":\"output\",\"length\":256,\"sequence\":3}]\n" + base64::encode(every_byte)},
        {full, "[" + full_events + "]\n" + base64::encode(full_bytes)},
    };
    for (const auto& [events, expected] : cases) {
        std::string reply = reply_terminal_events(events);
        EXPECT_EQ(reply, expected);
        auto newline = reply.find('\n');
        ASSERT_NE(newline, std::string::npos);
        // The page parses the first line as JSON and decodes the rest as Base64.
        EXPECT_NO_THROW(json::parse(reply.substr(0, newline))) << reply;
        // Runs on the empty text after a list without output too, so decoding has to accept that
        // as valid.
        EXPECT_TRUE(base64::decode(reply.substr(newline + 1))) << reply;
    }
}

// The bridge form is written by hand for speed: it must keep every key the events' field lists write (the
// command's JSON form, from which the page's types are printed), an output's "bytes" standing as its
// "length" and the Base64 text after the line.
TEST(PageProtocol, TerminalEventsOnTheBridgeCarryEveryKeyOfTheirFieldLists) {
    using connection_core::session::Event;
    // The renaming comes before the sort because "bytes" sorts ahead of "kind" and "length" behind
    // it; renamed afterwards, equal sets would compare as different. Only the key names are
    // compared, not the values.
    auto keys = [](const json::Value& object) {
        std::vector<std::string> out;
        for (const auto& [key, value] : object.items())
            out.push_back(key == "bytes" ? "length" : key);
        std::sort(out.begin(), out.end());
        return out;
    };
    // A close is tried with and without an exit status, so a form that dropped the key for a
    // missing status would be noticed.
    for (const Event& event : {Event::output({1, 2}, 5), Event::closed(3u), Event::closed(std::nullopt),
                               Event::failure("gone")}) {
        const Event events[] = {event};
        std::string reply = reply_terminal_events(events);
        json::Value bridge = json::parse(reply.substr(0, reply.find('\n')));
        ASSERT_EQ(bridge.size(), 1u) << reply;
        EXPECT_EQ(keys(bridge[0]), keys(json::parse(connection_core::session::to_json(event)))) << reply;
    }
}

TEST(PageProtocol, TerminalInputArrivesAsBase64AndReachesTheCommandAsByteValues) {
    using Bytes = std::vector<unsigned char>;
    struct Case {
        const char* args;
        std::optional<Bytes> read; // the bytes the command receives, or none when it refuses
        const char* refusal = nullptr;
    };
    constexpr const char* kNotBase64 =
        "invalid args `bytes` for command `session_input`: expected Base64 text";
    // "aGk=" is the accepted form of 104, 105. The refused ones lack the padding, use the "-" of
    // the URL alphabet, or end in "l" (100101) instead of "k" (100100), whose last two bits belong
    // to no byte.
    const Case cases[] = {
        {R"({"id":"a","bytes":"AAH+/w=="})", Bytes{0, 1, 254, 255}},
        {R"({"id":"a","bytes":""})", Bytes{}},
        {R"({"id":"a","bytes":"aGk="})", Bytes{104, 105}},
        // Not text: the array of byte values other callers send.
        {R"({"id":"a","bytes":[1,2]})", Bytes{1, 2}},
        {R"({"id":"a"})", std::nullopt,
         "invalid args `bytes` for command `session_input`: command session_input missing required key "
         "bytes"},
        {R"({"id":"a","bytes":"aGk"})", std::nullopt, kNotBase64},
        {R"({"id":"a","bytes":"a-k="})", std::nullopt, kNotBase64},
        {R"({"id":"a","bytes":"aGl="})", std::nullopt, kNotBase64}, // bits the padding drops are set
    };
    // The argument as the terminal input command reads it.
    const app::arguments::Required<Bytes, app::arguments::PageBytes> bytes_argument{"bytes"};
    for (const auto& c : cases) {
        // The arguments are spliced into a whole message, so they pass through the same parsing as
        // a call from the page before the command's reader sees them.
        PageCall call = parse_page_call(std::string(R"(0 {"cmd":"session_input","args":)") + c.args + "}");
        if (!c.read) {
            try {
                app::arguments::read_one(bytes_argument, call.args, call.command);
                ADD_FAILURE() << c.args << " was accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.sentence(), c.refusal) << c.args;
            }
            // The comparison below dereferences c.read, so a case that expects a refusal must not
            // reach it.
            continue;
        }
        EXPECT_EQ(app::arguments::read_one(bytes_argument, call.args, call.command), *c.read) << c.args;
    }
}

TEST(PageProtocol, ShellCommandsAreGrantedOnlyToTheAppsOwnPage) {
    using Kind = ShellLookup::Kind;
    struct Row {
        const char* name;
        bool own_page;
        Kind kind;
    };
    // A name without the "shell:" prefix is left to other handling. Among prefixed names, a known
    // one that is not granted is Refused even for the own page, while an unknown one is NotFound;
    // case counts, so a capital letter makes a name unknown. The window_destroy pair differs only
    // in the page that asks.
    const Row rows[] = {
        {"vault_unlock", true, Kind::NotShell},
        {"shell:clipboard_read_text", true, Kind::Allowed},
        {"shell:clipboard_write_text", true, Kind::Allowed},
        {"shell:event_listen", true, Kind::Allowed},
        {"shell:event_unlisten", true, Kind::Allowed},
        {"shell:window_destroy", true, Kind::Allowed},
        {"shell:window_destroy", false, Kind::Refused},
        {"shell:clipboard_write_image", true, Kind::Refused},
        {"shell:window_hide", true, Kind::Refused},
        {"shell:opener_open_url", true, Kind::Refused},
        {"shell:no_such_thing", true, Kind::NotFound},
        {"shell:Clipboard_read_text", true, Kind::NotFound},
    };
    for (const Row& row : rows)
        EXPECT_EQ(lookup_shell_command(row.name, row.own_page).kind, row.kind) << row.name;
    EXPECT_EQ(not_allowed_sentence("shell:window_hide"), "Command shell:window_hide not allowed by ACL");
    EXPECT_EQ(not_found_sentence("nope"), "Command nope not found");
}

TEST(PageProtocol, OriginMatchIsExact) {
    constexpr std::string_view origin = "tolvane://localhost";
    EXPECT_TRUE(uri_has_origin("tolvane://localhost/index.html", origin));
    EXPECT_TRUE(uri_has_origin("tolvane://localhost", origin));
    EXPECT_TRUE(uri_has_origin("tolvane://localhost?x#y", origin));
    // This address and the next both begin with the origin's text, so a plain prefix test would
    // accept them. The origin must be followed by the end of the text or by a character such as
    // "/" or "?".
    EXPECT_FALSE(uri_has_origin("tolvane://localhost.evil/index.html", origin));
    EXPECT_FALSE(uri_has_origin("tolvane://localhost:8080/", origin));
    EXPECT_FALSE(uri_has_origin("https://example.invalid/", origin));
    EXPECT_FALSE(uri_has_origin("about:blank", origin));
    // An empty origin is a prefix of this address as well, yet must not match it.
    EXPECT_FALSE(uri_has_origin("tolvane://localhost/", ""));
}

} // namespace
} // namespace tolvane::shell
