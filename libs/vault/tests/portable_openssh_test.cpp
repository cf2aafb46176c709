/*
 * Feeds small client configurations to preview in the "openssh" format and compares the rows or
 * the refusal that comes back. There are two kinds of failure: a refusal throws and gives no rows,
 * while a blocked row stays in the list with its reason. Many cases compare the one-line summary
 * of a row, so its address, port, username, reason and warnings are checked together; others look
 * at one field, a row count or an error text. Line numbers in the expected texts count from 1,
 * with the Host line usually first.
 */
#include "portable_fixture.hpp"
#include "records_fixture.hpp"
#include "tolvane/vault/portable.hpp"

#include <gtest/gtest.h>

namespace tolvane::vault::portable {
namespace {

using namespace fixture;

const std::string kIdentityWarning =
    "IdentityFile paths are not read. Select a saved identity or import the key yourself before connecting.";
const std::string kNoUser = "No User value: choose a username before connecting.";
const std::string kSubstitution = "Token and environment substitutions are unsupported";

std::vector<Entry> ssh(std::string_view text) {
    return preview(text, "openssh");
}

// The first row of `text`.
std::string first_row(const std::string& text) {
    // Rows are sorted by alias, so with several aliases this is the smallest in byte order, not
    // the first one written. The check keeps front() off an empty vector.
    auto entries = ssh(text);
    return entries.empty() ? "(no rows)" : summary(entries.front());
}

std::vector<std::string> labels(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& e : ssh(text))
        out.emplace_back(e.host.label.view());
    return out;
}

TEST(OpensshImport, ReadsAFlattenedClientConfiguration) {
    auto entries = ssh(fixture_text("ssh_config"));
    // In byte order "db" precedes "db one" because it is a prefix of it. A blocked row keeps what
    // was read: build1 still shows its unexpanded %h, while legacy shows "-" because an unusable
    // port is left empty.
    EXPECT_EQ(
        summaries(entries),
        (std::vector<std::string>{
            "bastion | bastion.example.com | 22 | admin | Line 12: unsupported directive proxyjump; this "
            "host cannot be imported safely | ",
            "build1 | %h.ci.example.com | 22 | admin | " + kSubstitution + " | ",
            "db | 10.0.0.5 | 22 | admin | ok | " + kIdentityWarning,
            "db one | 10.0.0.5 | 22 | admin | ok | " + kIdentityWarning,
            "legacy | legacy | - | admin | Port must be 1\u201365535 | ",
            "tunnel | tunnel | 22 | admin | ok | ",
            "web | web.example.com | 2222 |  | ok | " + kNoUser,
            "web-staging | web.example.com | 2222 | admin | ok | ",
        }));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Ids follow the position after sorting, so bastion is number 0 and web-staging number 7.
        EXPECT_EQ(entries[i].host.id.view(), records::fixture::numbered_id(i));
        EXPECT_EQ(entries[i].host.version, 0u);
        EXPECT_TRUE(entries[i].host.tags.empty());
        EXPECT_TRUE(entries[i].host.notes.empty());
    }
}

TEST(OpensshImport, SplitsArgumentsByTheQuotingRules) {
    struct Case {
        std::string value; // what follows "HostName "
        std::string address;
    };
    // In the R"(...)" values the outer parentheses belong to C++, and the backslashes and quotes
    // inside reach the parser as written: R"(a\"b)" sends the four characters a, \, " and b.
    const Case cases[] = {
        {R"("a b")", "a b"},        // white space inside quotes (then blocked by validation)
        {R"('a"b')", "a\"b"},       // the other quote is ordinary
        {R"(a"b c"d)", "ab cd"},    // a quoted run inside an argument
        {R"(a\ b)", "a b"},         // escaped space outside quotes
        {R"("a\ b")", "a\\ b"},     // ... stays inside quotes
        {R"(a\"b)", "a\"b"},        // escaped quote
        {R"("a\"b")", "a\"b"},      // ... inside quotes too
        {R"(a\\b)", "a\\b"},        // escaped backslash
        {R"(a\qb)", "a\\qb"},       // any other backslash stays
        {R"(ab\)", "ab\\"},         // so does one at the end
        {R"(we#b)", "we#b"},        // "#" inside an argument
        {R"(web #comment)", "web"}, // "#" where no argument has started
        {R"("#x")", "#x"},          // ... or quoted
        {"h\t ", "h"},              // trailing white space
        {"h\rx", "h\rx"},           // a lone carriage return stays part of the line
    };
    for (const auto& c : cases) {
        auto entries = ssh("Host x\n  HostName " + c.value + "\n");
        ASSERT_EQ(entries.size(), 1u) << c.value;
        EXPECT_EQ(entries[0].host.address.view(), c.address) << c.value;
    }
    // Aliases: a quoted alias with its space, an empty quoted alias, repeats collapsed, byte order.
    EXPECT_EQ(labels("Host web \"db one\"\n"), (std::vector<std::string>{"db one", "web"}));
    // Repeats are dropped by exact bytes: the second web goes, while Web stays and sorts first
    // because "W" (0x57) is below "w" (0x77).
    EXPECT_EQ(labels("Host web Web web\n"), (std::vector<std::string>{"Web", "web"}));
    EXPECT_EQ(labels("Host web #comment\n"), (std::vector<std::string>{"web"}));
    EXPECT_EQ(labels("Host we#b\n"), (std::vector<std::string>{"we#b"}));
    // An empty alias still makes a row and sorts first. Without a HostName the address falls back
    // to the alias, so both are empty and the host check blocks the row.
    EXPECT_EQ(first_row("Host \"\" web\n"), " |  | 22 |  | Invalid text field | " + kNoUser);
}

TEST(OpensshImport, KeywordsIgnoreCaseAndTakeAnEqualsSign) {
    for (std::string line : {"HostName h", "hostname=h", "HOSTNAME = h", "\t HostName\t=\th", "HostName  h"})
        EXPECT_EQ(ssh("Host x\n" + line + "\n")[0].host.address.view(), "h") << line;
    // Only one "=" is a separator.
    EXPECT_EQ(ssh("Host x\nHostName==h\n")[0].host.address.view(), "=h");
    // Carriage returns before line feeds are dropped; comments and blank lines do nothing.
    EXPECT_EQ(first_row("# top\r\n\r\nHost web\r\n  User u\r\n  Port 22\r\n"), "web | web | 22 | u | ok | ");
}

TEST(OpensshImport, RefusesTextsItCannotReadSafely) {
    // The keyword and the aliases a0 to a31 make 33 words. Adding a32 below makes 34, so the
    // keyword counts towards the limit.
    const std::string words33 = "Host" + [] {
        std::string s;
        for (int i = 0; i < 32; ++i)
            s += " a" + std::to_string(i);
        return s;
    }();
    struct Case {
        std::string name;
        std::string text;
        std::string chain;
    };
    const Case cases[] = {
        {"unclosed quote", "Host web\n  HostName \"web\n", "Line 2: Unclosed quote"},
        {"34 words", words33 + " a32\n", "Line 1: Too many arguments on one line"},
        {"match", "Host web\nMatch host web exec \"rm -rf ~\"\n",
         "Line 2: match is unsupported; provide a flattened config without conditional commands or included "
         "files"},
        {"include", "INCLUDE ~/.ssh/config.d/*\nHost web\n",
         "Line 1: include is unsupported; provide a flattened config without conditional commands or "
         "included files"},
        {"host without patterns", "Host\n", "Line 1: missing value"},
        {"directive without value", "Host web\n  User #none\n", "Line 2: missing value"},
        {"non-ASCII pattern", "Host w\u00e9b\n", "Line 1: invalid Host pattern"},
        {"long pattern", "Host " + std::string(129, 'a') + "\n", "Line 1: invalid Host pattern"},
        {"only wildcards", "Host * !web db?\n  User u\n", "No literal Host aliases found"},
        {"empty text", "", "No literal Host aliases found"},
        {"two host names", "Host web\n  HostName a b\n", "Line 2: hostname needs one argument"},
        {"port needs one even after a value", "Host web\n  Port 22\nHost *\n  Port\t1 2\n",
         "Line 4: port needs one argument"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chain_of([&] { ssh(c.text); }), c.chain) << c.name;
    // Only the outer sentence reaches the user; 33 words are fine; the argument rule needs an applying block.
    EXPECT_EQ(vault_test::error_of([&] { ssh("Host web\n  HostName \"web\n"); }), "Line 2");
    EXPECT_EQ(ssh(words33 + "\n").size(), 32u);
    // The HostName with two arguments sits in a block for other*, which does not select web, so it
    // is passed over.
    EXPECT_EQ(first_row("Host web\nHost other*\n  HostName a b\n"), "web | web | 22 |  | ok | " + kNoUser);
}

TEST(OpensshImport, LimitsCountBytesLinesAndAliases) {
    // Makes a text of exactly size bytes: 9 for the Host line, comment lines of 4001, then an
    // unterminated comment for the rest. For 262,144 that is 9 + 65 * 4001 + 2070. The rest must
    // be at least one byte, or the unsigned subtraction wraps.
    auto padded = [](std::size_t size) {
        std::string text = "Host web\n";
        while (text.size() + 4001 <= size)
            text += "#" + std::string(3999, 'x') + "\n";
        return text + "#" + std::string(size - text.size() - 1, 'x');
    };
    EXPECT_EQ(ssh(padded(262'144)).size(), 1u);
    EXPECT_EQ(vault_test::error_of([&] { ssh(padded(262'145)); }), "OpenSSH import exceeds 256 KiB");

    // A final line feed starts no extra line; the 2049th line fails even when empty.
    EXPECT_EQ(ssh("Host web" + std::string(2048, '\n')).size(), 1u);
    EXPECT_EQ(ssh("Host web" + std::string(2047, '\n') + "# last").size(), 1u);
    EXPECT_EQ(vault_test::error_of([&] { ssh("Host web" + std::string(2049, '\n')); }),
              "OpenSSH line limit exceeded");

    // "Host web #" is 10 bytes, so 4086 more make 4096. The carriage return of a CRLF is removed
    // before the length is checked; one at the end of the text has no line feed after it, stays in
    // the line and makes 4097.
    const std::string line4096 = "Host web #" + std::string(4086, 'x');
    EXPECT_EQ(ssh(line4096 + "\r\n").size(), 1u);
    EXPECT_EQ(vault_test::error_of([&] { ssh(line4096 + "x\n"); }), "OpenSSH line limit exceeded");
    EXPECT_EQ(vault_test::error_of([&] { ssh(line4096 + "\r"); }), "OpenSSH line limit exceeded");
    EXPECT_EQ(ssh("Host " + std::string(128, 'a')).size(), 1u);

    // Puts up to 30 aliases on a line, 31 words with the keyword, to stay under the word limit.
    // The closing line repeats h0 and h1, so 256 passes only if repeats are not counted.
    auto aliases = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text += (i % 30 == 0 ? "\nHost" : "") + std::string(" h") + std::to_string(i);
        return text + "\nHost h0 h1\n";
    };
    EXPECT_EQ(ssh(aliases(256)).size(), 256u);
    EXPECT_EQ(vault_test::error_of([&] { ssh(aliases(257)); }), "OpenSSH import exceeds 256 aliases");
}

TEST(OpensshImport, DirectivesApplyByPatternAndTheFirstValueWins) {
    struct Case {
        std::string patterns; // the Host line that sets "User matched"
        std::string alias;
        bool applies;
    };
    // A matching negated pattern rules the block out wherever it stands, and a negated pattern
    // alone selects nothing, as "!web" with db shows. In "!!web *" the first "!" negates the
    // pattern "!web", which does not match web, so "*" still applies.
    const Case cases[] = {
        {"WEB*", "web1", true},   {"w?b", "web", true},
        {"w?b", "wb", false},     {"*.example.com", "a.example.example.com", true},
        {"*a*b", "xaxab", true},  {"*a*b", "xaxa", false},
        {"* !web", "web", false}, {"!web *", "web", false},
        {"!web *", "db", true},   {"!web", "db", false},
        {"d?", "db", true},       {"*", "anything", true},
        {"!!web *", "web", true}, {"we*b*", "web", true},
    };
    for (const auto& c : cases) {
        // The second Host line holds wildcard or negated patterns, which create no rows, so the
        // one row is the alias. User is set nowhere else, so an empty username means the block did
        // not apply.
        auto entries = ssh("Host " + c.alias + "\nHost " + c.patterns + "\n  User matched\n");
        ASSERT_EQ(entries.size(), 1u) << c.patterns;
        EXPECT_EQ(entries[0].host.username.view(), c.applies ? "matched" : "")
            << c.patterns << " / " << c.alias;
    }
    // The label keeps the alias as written, whatever the pattern's case.
    EXPECT_EQ(first_row("Host WebServer\nHost WEBS*\n  User u\n"), "WebServer | WebServer | 22 | u | ok | ");
    // First value wins across blocks, for every keyword.
    EXPECT_EQ(first_row("Host web\n  Port 2222\n  User a\nHost *\n  Port 22\n  User b\n  HostName h\n"),
              "web | h | 2222 | a | ok | ");
    // Directives before any Host line apply to every alias.
    EXPECT_EQ(summaries(ssh("User early\nHost web db\n  User late\n")),
              (std::vector<std::string>{"db | db | 22 | early | ok | ", "web | web | 22 | early | ok | "}));
}

TEST(OpensshImport, BlockedReasonsFollowTheirPrecedence) {
    struct Case {
        std::string block; // lines under "Host web"
        std::string row;
    };
    // Reasons rank as unsupported directive, substitution, port, then the general host check, and
    // one is shown. The first case meets the first three at once and reports the directive.
    // Warnings are gathered whatever the reason, and two IdentityFile lines give a single warning.
    const Case cases[] = {
        {"  ProxyCommand nc %h %p\n  HostName %h\n  Port 0\n",
         "web | %h | - |  | Line 2: unsupported directive proxycommand; this host cannot be imported safely "
         "| " +
             kNoUser},
        {"  LocalForward 8080 x:80\n  ForwardAgent yes\n",
         "web | web | 22 |  | Line 2: unsupported directive localforward; this host cannot be imported "
         "safely | " +
             kNoUser},
        {"  HostName %h\n  Port 0\n", "web | %h | - |  | " + kSubstitution + " | " + kNoUser},
        {"  User $USER\n", "web | web | 22 | $USER | " + kSubstitution + " | "},
        {"  Port 0\n  HostName " + std::string(254, 'h') + "\n",
         "web | " + std::string(254, 'h') + " | - |  | Port must be 1\u201365535 | " + kNoUser},
        {"  HostName " + std::string(254, 'h') + "\n",
         "web | " + std::string(254, 'h') + " | 22 |  | Invalid text field | " + kNoUser},
        {"  IdentityFile ~/.ssh/a\n  IdentityFile ~/.ssh/b\n  User u\n",
         "web | web | 22 | u | ok | " + kIdentityWarning},
        {"  IdentityFile ~/.ssh/a\n", "web | web | 22 |  | ok | " + kIdentityWarning + "; " + kNoUser},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_row("Host web\n" + c.block), c.row) << c.block;
}

TEST(OpensshImport, PortValues) {
    // A bad port blocks the row but does not refuse the text. The quoted empty value counts as an
    // argument, so it is a bad port, not a missing value. The last number exceeds 64 bits and must
    // not wrap into the valid range.
    for (std::string value :
         {"0", "70000", "65536", "-1", "+", "2x", "\"\"", "0x16", "+-22", "99999999999999999999"})
        EXPECT_EQ(first_row("Host web\n  User u\n  Port " + value + "\n"),
                  "web | web | - | u | Port must be 1\u201365535 | ")
            << value;
    // One plus sign and leading zeros are accepted and the digits are decimal: 022 is 22, not
    // octal 18.
    for (auto [value, port] :
         std::vector<std::pair<std::string, std::string>>{{"+22", "22"},
                                                          {"022", "22"},
                                                          {"1", "1"},
                                                          {"65535", "65535"},
                                                          {"000000000000000000002222", "2222"}})
        EXPECT_EQ(first_row("Host web\n  User u\n  Port " + value + "\n"),
                  "web | web | " + port + " | u | ok | ")
            << value;
}

} // namespace
} // namespace tolvane::vault::portable
