/*
 * Pins the client side of saving a file through sudo: the command line, the reading of what comes
 * back, the checks on a request and the final verdict. A marker of 32 characters ties these
 * together, since it goes into the command and Protocol accepts prompt, ready and result lines
 * that carry the same one. The tests append bytes to a Protocol, one stream at a time, and then
 * ask it for the prompt count, readiness or parsed response. outcome() weighs that response
 * against whether the payload was sent and which exit status arrived. Errors are compared as whole
 * sentences, so a change of wording fails here too.
 */
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/admin_save/admin_save.hpp"
#include "tolvane/testing/errors.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::connection_core::admin_save;

using tolvane::testing::error_of;

namespace {

// Both markers have the same length, so a case built with kOther differs from a good one in the
// marker's value alone.
const std::string kMarker = "0123456789abcdef0123456789abcdef";
const std::string kOther = "ffffffffffffffffffffffffffffffff";
// Sixty-four hexadecimal digits, the form that check_request and outcome accept; substr(1) of it
// gives the 63 digits that are refused.
const std::string kRevision(64, 'a');

// A view of the string's own bytes, so the string must outlive its use. A temporary built inside
// the call lasts until the whole statement ends, which covers the append.
std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Expected when standard output holds no line that begins with the result prefix and the right
// marker, from response() as well as from outcome().
const std::string kNotConfirmed =
    "Administrator save was not confirmed. Enter a sudo password if required, or check sudo permission and "
    "/usr/bin/python3 availability. Your edits are kept; compare with server before retrying";

} // namespace

TEST(AdminSaveCommand, IsTheFixedLineAroundTheScript) {
    // With true, sudo gets -S and reads a password from standard input; with false it gets -n and
    // fails rather than ask.
    auto line = command(kMarker, true);
    // The marker is part of the prompt text given by -p, which lets Protocol tell sudo's question
    // from other text on standard error.
    EXPECT_TRUE(line.starts_with("LC_ALL=C /usr/bin/sudo -S -p 'TOLVANE_PASSWORD_" + kMarker +
                                 "' -- /usr/bin/python3 -I -S -c '"));
    // The marker follows the script as its argument, so the script can learn which marker to
    // print.
    EXPECT_TRUE(line.ends_with("' '" + kMarker + "'"));
    EXPECT_NE(line.find(std::string(kSaveScript)), std::string::npos);
    // The script stands between single quotes in the shell line, so a quote inside it would end
    // the argument early and leave the rest to the shell.
    EXPECT_EQ(kSaveScript.find('\''), std::string_view::npos) << "the script must hold no single quote";
    EXPECT_TRUE(command(kMarker, false).starts_with("LC_ALL=C /usr/bin/sudo -n -p '"));
    EXPECT_EQ(new_marker().size(), 32u);
    EXPECT_NE(new_marker(), new_marker());
}

// Each case feeds standard-error pieces and reports the prompts counted.
TEST(AdminSaveProtocol, PromptCounting) {
    // The prompt ends without a line feed, so it has to count as soon as its last byte is in and
    // cannot wait for the line to end.
    const std::string prompt = "TOLVANE_PASSWORD_" + kMarker;
    // A prompt counts at the start of a line, once per line: after "sudo: " it gives 0, after
    // "lecture" and a line feed 1, and doubled on one line still 1. The second count in "two
    // prompts" comes from the line feed after "Sorry, try again.". The split case cuts the 49
    // bytes into 5, 20 and 24, none of which is a prompt by itself.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        unsigned prompts;
    } cases[] = {
        {"whole", {prompt}, 1},
        {"split across reads", {prompt.substr(0, 5), prompt.substr(5, 20), prompt.substr(25)}, 1},
        {"incomplete", {prompt.substr(0, prompt.size() - 1)}, 0},
        {"inside a line", {"sudo: " + prompt}, 0},
        {"after a line", {"lecture\n" + prompt}, 1},
        {"two prompts", {prompt, "\nSorry, try again.\n", prompt}, 2},
        {"other marker", {"TOLVANE_PASSWORD_" + kOther}, 0},
        {"followed by more on the line", {prompt + prompt}, 1},
    };
    for (const auto& c : cases) {
        Protocol p(kMarker);
        for (const auto& piece : c.pieces)
            p.append(Stream::error, bytes(piece));
        EXPECT_EQ(p.prompt_count(), c.prompts) << c.name;
    }
    // The bytes that count as 1 on standard error must count as 0 here.
    Protocol on_stdout(kMarker);
    on_stdout.append(Stream::output, bytes(prompt));
    EXPECT_EQ(on_stdout.prompt_count(), 0u) << "prompts count on standard error only";
}

TEST(AdminSaveProtocol, ReadyLine) {
    // Unlike the prompt, this line counts once its line feed has arrived; without it the case
    // below expects false.
    const std::string ready = "TOLVANE_READY_" + kMarker + "\n";
    // In "mid-line then whole" the first copy follows an x and does not count, but its line feed
    // ends that line, so the second copy starts a new one and does.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool ready;
    } cases[] = {
        {"alone", {ready}, true},
        {"after a banner", {"Welcome\n", ready}, true},
        {"split", {ready.substr(0, 10), ready.substr(10)}, true},
        {"without its line feed", {ready.substr(0, ready.size() - 1)}, false},
        {"in the middle of a line", {"banner " + ready}, false},
        {"another marker", {"TOLVANE_READY_" + kOther + "\n"}, false},
        {"mid-line then whole", {"x" + ready + ready}, true},
    };
    for (const auto& c : cases) {
        Protocol p(kMarker);
        for (const auto& piece : c.pieces)
            p.append(Stream::output, bytes(piece));
        EXPECT_EQ(p.ready(), c.ready) << c.name;
    }
    // The reverse of the prompt rule: the ready line has no effect on standard error.
    Protocol on_stderr(kMarker);
    on_stderr.append(Stream::error, bytes(ready));
    EXPECT_FALSE(on_stderr.ready());
}

TEST(AdminSaveProtocol, EachStreamHoldsAtMost32768Bytes) {
    const std::string too_much =
        "Administrator save returned too much output; compare with server before retrying";
    for (auto stream : {Stream::output, Stream::error}) {
        Protocol p(kMarker);
        // 32767 bytes and the y fill the stream to exactly 32768, which is accepted; the z would
        // be byte 32769 and is refused.
        p.append(stream, bytes(std::string(32767, 'x')));
        p.append(stream, bytes("y"));
        EXPECT_EQ(error_of([&] { p.append(stream, bytes("z")); }), too_much);
        // Each stream has its own limit: with this one full, the other still takes 32768 bytes in
        // one piece.
        auto other = stream == Stream::output ? Stream::error : Stream::output;
        EXPECT_EQ(error_of([&] { p.append(other, bytes(std::string(32768, 'w'))); }), "");
    }
    Protocol p(kMarker);
    // A single piece that is one byte too long is refused whole, not cut to fit.
    EXPECT_EQ(error_of([&] { p.append(Stream::output, bytes(std::string(32769, 'x'))); }), too_much);
    // Had part of the refused x's been kept, this line would begin in the middle of a line and
    // ready() would stay false.
    p.append(Stream::output, bytes("TOLVANE_READY_" + kMarker + "\n"));
    EXPECT_TRUE(p.ready()) << "a refused append leaves the buffer as it was";
}

TEST(AdminSaveProtocol, ResultLine) {
    const std::string prefix = "TOLVANE_RESULT_" + kMarker + " ";
    const std::string invalid = "Invalid administrator save response";
    // An empty error means that response() returns, and then ok and revision are compared. The
    // defaults stand for a readable refusal, so {"ok":false} is a valid response and not an error.
    // A result line that is found but cannot be read gives the "Invalid" sentence, while no line
    // starting with the prefix gives kNotConfirmed. Bytes that are not UTF-8 matter in the result
    // line but not in a banner before it, and the array form is read by position.
    struct Case {
        const char* name;
        std::string out;
        std::string error;
        bool ok = false;
        std::optional<std::string> revision = std::nullopt;
    } cases[] = {
        {"success", prefix + R"({"ok":true,"revision":")" + kRevision + "\"}\n", "", true, kRevision},
        {"CRLF", prefix + R"({"ok":true,"revision":"r"})" + "\r\n", "", true, "r"},
        {"trailing white space", prefix + R"({"ok":false,"error":"e"}  )" + "\n", ""},
        {"no line feed at the end", prefix + R"({"ok":false})", ""},
        {"array form", prefix + R"([true,"r",null])" + "\n", "", true, "r"},
        {"other keys ignored", prefix + R"({"ok":true,"x":[1]})" + "\n", "", true},
        {"after banner lines", "hello\n\xff\xfe\n" + prefix + R"({"ok":true})" + "\n", "", true},
        {"first result line wins", prefix + R"({"ok":false})" + "\n" + prefix + R"({"ok":true})" + "\n", ""},
        {"trailing characters", prefix + R"({"ok":true} x)" + "\n", invalid},
        {"missing ok", prefix + R"({"revision":"r"})" + "\n", invalid},
        {"wrong type", prefix + R"({"ok":"true"})" + "\n", invalid},
        {"duplicate key", prefix + R"({"ok":true,"ok":false})" + "\n", invalid},
        {"invalid UTF-8 in the line", prefix + "{\"ok\":false,\"error\":\"\xff\"}\n", invalid},
        {"no result line", "TOLVANE_READY_" + kMarker + "\n", kNotConfirmed},
        {"another marker", "TOLVANE_RESULT_" + kOther + R"( {"ok":true})" + "\n", kNotConfirmed},
        {"prefix mid-line", "x" + prefix + R"({"ok":true})" + "\n", kNotConfirmed},
    };
    for (const auto& c : cases) {
        Protocol p(kMarker);
        p.append(Stream::output, bytes(c.out));
        // A good result line goes to standard error in each case; if response() looked there, the
        // cases without one on standard output would pass as a success.
        p.append(Stream::error, bytes(prefix + R"({"ok":true})" + "\n"));
        Response r;
        EXPECT_EQ(error_of([&] { r = p.response(); }), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(r.ok, c.ok) << c.name;
            EXPECT_EQ(r.revision, c.revision) << c.name;
        }
    }
}

TEST(AdminSaveRequest, ChecksInOrderBeforeAnythingIsSent) {
    auto request = [](std::string path, std::string text, std::string revision,
                      std::optional<std::string> password = std::nullopt) {
        SaveRequest r{std::move(path), std::move(text), std::move(revision), std::nullopt};
        // Without a password the field stays empty, which the first case expects to be accepted.
        if (password)
            r.password = SecretString(*password);
        return r;
    };
    // Some cases break two rules to fix the order: "etc/a" with the revision "bad" must report the
    // path. The sizes sit at the limits: a slash and 4096 letters make a path of 4097 bytes,
    // 1048577 is 1 MiB plus one, and a password may have 4096 bytes but not 4097. The password
    // that is too long gets the same sentence as one with a line break. Uppercase F is accepted in
    // a revision, G is not a hexadecimal digit.
    struct Case {
        SaveRequest r;
        std::string error;
    } cases[] = {
        {request("/etc/a", "x", kRevision), ""},
        {request("", "x", kRevision), "Invalid remote path"},
        {request("/" + std::string(4096, 'a'), "x", kRevision), "Invalid remote path"},
        {request("/etc/a", "a\x0c", kRevision), "Binary files cannot be opened in the text editor"},
        {request("/etc/a", std::string(1048577, 'a'), kRevision), "Text editor limit is 1 MiB"},
        {request("etc/a", "x", "bad"), "Administrator save needs the editor's canonical absolute path"},
        {request("/", "x", kRevision), "Administrator save needs the editor's canonical absolute path"},
        {request("//x", "x", kRevision), "Administrator save needs the editor's canonical absolute path"},
        {request("/etc/", "x", kRevision), "Administrator save needs the editor's canonical absolute path"},
        {request("/etc/../a", "x", kRevision),
         "Administrator save needs the editor's canonical absolute path"},
        {request("/etc/a", "x", kRevision.substr(1)), "Invalid file revision"},
        {request("/etc/a", "x", std::string(64, 'G')), "Invalid file revision"},
        {request("/etc/a", "x", std::string(64, 'F')), ""},
        {request("/etc/a", "x", kRevision, std::string(4096, 'p')), ""},
        {request("/etc/a", "x", kRevision, std::string(4097, 'p')),
         "Sudo password cannot contain line breaks or NUL"},
        {request("/etc/a", "x", kRevision, "pass\nword"), "Sudo password cannot contain line breaks or NUL"},
        {request("/etc/a", "x", kRevision, "pass\rword"), "Sudo password cannot contain line breaks or NUL"},
        {request("/etc/a", "x", kRevision, std::string("pa\0ss", 5)),
         "Sudo password cannot contain line breaks or NUL"},
    };
    // The path names the failing case, cut to 20 characters because one of them is over 4096 long.
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { check_request(c.r); }), c.error) << c.r.path.substr(0, 20);
}

TEST(AdminSaveOutcome, OnlyAConfirmedSuccessGivesARevision) {
    const std::string prefix = "TOLVANE_RESULT_" + kMarker + " ";
    // Added to an unreadable response once the payload was sent, since the file may have been
    // replaced by then; before the payload the same response gets no such warning.
    const std::string may_be_uncertain =
        ". Save outcome may be uncertain; compare with server before retrying";
    // A revision comes back when four things hold together: ok is true, the payload was sent, the
    // exit status is 0 and the revision has 64 hexadecimal digits. The other cases each drop one
    // of these. An error reported by the script is passed on in its own words, even though the
    // exit status is 1 as well.
    struct Case {
        const char* name;
        std::string out;
        bool payload_sent;
        std::optional<std::uint32_t> exit_status;
        std::string result; // revision, or "error: " + sentence
    } cases[] = {
        {"success", R"({"ok":true,"revision":")" + kRevision + "\"}", true, 0u, kRevision},
        {"uppercase revision", R"({"ok":true,"revision":")" + std::string(64, 'A') + "\"}", true, 0u,
         std::string(64, 'A')},
        {"payload never sent", R"({"ok":true,"revision":")" + kRevision + "\"}", false, 0u,
         "error: Administrator save did not accept the reviewed file payload"},
        {"exit status 1", R"({"ok":true,"revision":")" + kRevision + "\"}", true, 1u,
         "error: Administrator save was not confirmed; compare with server before retrying"},
        {"no exit status", R"({"ok":true,"revision":")" + kRevision + "\"}", true, std::nullopt,
         "error: Administrator save was not confirmed; compare with server before retrying"},
        {"no revision", R"({"ok":true})", true, 0u,
         "error: Save outcome is uncertain: no saved revision; compare with server"},
        {"short revision", R"({"ok":true,"revision":"abc"})", true, 0u,
         "error: Save outcome is uncertain: invalid saved revision; compare with server"},
        {"script error", R"({"ok":false,"error":"Save conflict: file changed while reading"})", true, 1u,
         "error: Save conflict: file changed while reading"},
        {"unreadable after the payload", R"({"ok":tru})", true, 0u,
         "error: Invalid administrator save response" + may_be_uncertain},
        {"unreadable before the payload", R"({"ok":tru})", false, 1u,
         "error: Invalid administrator save response"},
    };
    for (const auto& c : cases) {
        Protocol p(kMarker);
        p.append(Stream::output, bytes(prefix + c.out + "\n"));
        std::string result;
        // Caught here and not through error_of, because the returned revision is needed as well as
        // the error text.
        try {
            result = outcome(p, c.payload_sent, c.exit_status);
        } catch (const Error& e) {
            result = "error: " + std::string(e.what());
        }
        EXPECT_EQ(result, c.result) << c.name;
    }
    // Nothing was received although the payload was sent; the sentence already asks for a
    // comparison with the server, so it gets no suffix.
    Protocol silent(kMarker);
    EXPECT_EQ(error_of([&] { outcome(silent, true, 1u); }), kNotConfirmed);
}
