/*
 * Checks the recognizer that cuts a process-id marker out of a terminal's output and reports the
 * id, and the shell command that prints this marker. A marker is taken only with the expected
 * nonce and a valid number, and only the first one; other bytes must come out unchanged and in
 * order. The table runs each input whole, split once at each inner position, and byte by byte, so
 * that a marker spread over chunks gives the same result as one that arrives in a single chunk.
 */
#include "session/marker.hpp"

#include <gtest/gtest.h>

using namespace tolvane::connection_core::session;

namespace {

// The 32 characters enter the byte counts tested below, so a nonce of another length would change
// them.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

std::vector<unsigned char> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
std::string text(const std::vector<unsigned char>& b) {
    return {b.begin(), b.end()};
}

// The id is passed as text so that the table can also build malformed markers, such as "12x" or an
// empty number.
std::string marker(std::string_view pid, std::string_view nonce = kNonce) {
    return marker_prefix(nonce) + std::string(pid) + "\x07";
}

// The reports are counted because `pid` alone would not show that the same id was reported twice.
struct Outcome {
    std::string output;
    std::optional<std::uint32_t> pid;
    int pid_reports = 0;
};

// Feeds `input` cut at the given positions, then releases what is still pending as the terminal's end does.
Outcome run(const std::string& input, const std::vector<std::size_t>& cuts) {
    // The recognizer looks for kNonce whatever the input holds, so a marker built with another
    // nonce must pass through as plain text.
    DirectoryMarker m(marker_prefix(kNonce));
    Outcome o;
    std::size_t from = 0;
    // Feeds the bytes from the last cut up to `to`, exclusive, so `cuts` must be ascending and lie
    // within the input.
    auto feed = [&](std::size_t to) {
        auto piece = bytes(std::string_view(input).substr(from, to - from));
        auto fed = m.feed(piece);
        o.output += text(fed.bytes);
        if (fed.pid) {
            o.pid = fed.pid;
            ++o.pid_reports;
        }
        from = to;
    };
    for (auto c : cuts)
        feed(c);
    feed(input.size());
    o.output += text(m.take_pending());
    return o;
}

} // namespace

TEST(MarkerTest, PrefixAndWrapperAreByteExact) {
    // 22 bytes up to the equals sign, 32 of nonce and the semicolon before the number make 55.
    EXPECT_EQ(marker_prefix(kNonce).size(), 55u);
    // `$$` is the id of the sh that prints the marker. The exec after it replaces that sh with the
    // login shell under the same id, so the reported id is the login shell's.
    auto cmd = wrapper_command(kNonce);
    EXPECT_EQ(cmd.size(), 50u + 32u + 43u);
    EXPECT_EQ(cmd, "exec /bin/sh -c 'printf \"\\033]1337;ssh-client-pid=" + kNonce +
                       ";%s\\007\" \"$$\"; exec \"${SHELL:-/bin/sh}\" -l'");
}

TEST(MarkerTest, EdgeCaseTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        std::optional<std::uint32_t> pid;
    };
    const std::string max32 = "4294967295";
    // On a mismatch the held bytes are released and the match can start again at the byte that
    // broke it. With an extra escape before the marker, the first escape goes out and the second
    // opens the marker. 4294967296 has ten digits like the largest valid value, so the value is
    // checked as well as the length.
    const Case cases[] = {
        {"marker alone", marker("4242"), "", 4242},
        {"marker between text", "hello " + marker("77") + "world", "hello world", 77},
        {"leading zeros", marker("0000012"), "", 12},
        {"largest 32-bit value", marker(max32), "", 4294967295u},
        {"another nonce", marker("5", "ffffffffffffffffffffffffffffffff"),
         marker("5", "ffffffffffffffffffffffffffffffff"), std::nullopt},
        {"process id 0", marker("0"), marker("0"), std::nullopt},
        {"11 digits", marker("12345678901"), marker("12345678901"), std::nullopt},
        {"value over 32 bits", marker("4294967296"), marker("4294967296"), std::nullopt},
        {"no digits", marker(""), marker(""), std::nullopt},
        {"non-digit before BEL", marker("12x"), marker("12x"), std::nullopt},
        {"broken-off prefix", marker_prefix(kNonce).substr(0, 20) + "tail",
         marker_prefix(kNonce).substr(0, 20) + "tail", std::nullopt},
        {"prefix cut at the end", "ls\r\n" + marker_prefix(kNonce) + "12",
         "ls\r\n" + marker_prefix(kNonce) + "12", std::nullopt},
        {"escape right before the marker", "\x1b" + marker("9"), "\x1b", 9},
        {"second marker kept", marker("1") + "x" + marker("2"), "x" + marker("2"), 1},
        {"other escapes around plain text",
         std::string("a\x1b[0mb\x1b]0;title\x07") + "c" + marker("5") + "d\x1b",
         std::string("a\x1b[0mb\x1b]0;title\x07") + "cd\x1b", 5},
        {"broken-off prefix, then the marker", marker_prefix(kNonce).substr(0, 30) + marker("8") + "e",
         marker_prefix(kNonce).substr(0, 30) + "e", 8},
    };
    for (const auto& c : cases) {
        auto whole = run(c.input, {});
        EXPECT_EQ(whole.output, c.output) << c.name;
        EXPECT_EQ(whole.pid, c.pid) << c.name;
        // The same stream split at every single byte boundary, and one byte per chunk.
        for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
            auto split = run(c.input, {cut});
            EXPECT_EQ(split.output, c.output) << c.name << " split at " << cut;
            EXPECT_EQ(split.pid, c.pid) << c.name << " split at " << cut;
        }
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < c.input.size(); ++i)
            every.push_back(i);
        auto bytewise = run(c.input, every);
        EXPECT_EQ(bytewise.output, c.output) << c.name << " byte by byte";
        EXPECT_EQ(bytewise.pid, c.pid) << c.name << " byte by byte";
        EXPECT_LE(bytewise.pid_reports, 1) << c.name;
    }
}

TEST(MarkerTest, HoldsBackAtMost66BytesAndNothingOnceFound) {
    DirectoryMarker m(marker_prefix(kNonce));
    auto almost = marker_prefix(kNonce) + "1234567890";
    auto fed = m.feed(bytes(almost));
    EXPECT_TRUE(fed.bytes.empty());
    // 55 bytes of prefix and ten digits wait here, because the next byte decides between a marker
    // and plain text.
    EXPECT_EQ(m.pending().size(), 65u);
    // The literal is split because "\x07a" would be read as one longer hex escape.
    fed = m.feed(bytes("\x07"
                       "after"));
    EXPECT_EQ(text(fed.bytes), "after");
    EXPECT_EQ(fed.pid, 1234567890u);
    EXPECT_TRUE(m.pending().empty());
    // After the first marker the search is over, so even a complete prefix is passed on at once
    // instead of being held.
    fed = m.feed(bytes(marker_prefix(kNonce)));
    EXPECT_EQ(text(fed.bytes), marker_prefix(kNonce));
}

TEST(MarkerTest, MarkerOnlyChunkYieldsNothing) {
    DirectoryMarker m(marker_prefix(kNonce));
    auto fed = m.feed(bytes(marker("31337")));
    // The id can come with no bytes at all, so a caller must look at `pid` even when there is no
    // output.
    EXPECT_TRUE(fed.bytes.empty());
    EXPECT_EQ(fed.pid, 31337u);
}
