/*
 * Pins the rules for editing remote text: which bytes and attributes are accepted, how a revision
 * depends on its inputs, and how a staging file is named. Refusals are compared by their message
 * through error_of(), where an empty string means that nothing was thrown. Several cases break two
 * rules at once, to fix which one is reported.
 */
#include "files/revision.hpp"
#include "files/staging_name.hpp"
#include "files/text_rules.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"
#include "tolvane/testing/errors.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::connection_core;
using namespace tolvane::connection_core::files;

using tolvane::testing::error_of;

namespace {

// Sets the mode and size only; owner, group and times stay unset unless a test adds them.
sftp::Attributes attrs_of(std::uint32_t mode, std::uint64_t size) {
    sftp::Attributes a;
    a.permissions = mode;
    a.size = size;
    return a;
}

} // namespace

TEST(TextRules, AllowedAndRefusedCharactersAndTheSizeBound) {
    // Expected for control characters other than tab, LF and CR. The C1 range is probed up to its
    // last, U+009F (c2 9f), while U+00A0 (c2 a0) right after it passes. The NUL case gives its
    // length of 4, as the constructor would otherwise stop at the NUL and test plain "nul".
    const std::string binary = "Binary files cannot be opened in the text editor";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"a\tb\nc\r\n", ""},
        {"\xc2\xa0 non-breaking space and \xf0\x9f\x98\x80", ""},
        {"", ""},
        {std::string("nul\0", 4), binary},
        {"form\ffeed", binary},
        {"del\x7f", binary},
        {"next line \xc2\x85", binary},
        {"c1 end \xc2\x9f", binary},
        {std::string(kMaxText, 'x'), ""},
        {std::string(kMaxText + 1, 'x'), "Text editor limit is 1 MiB"},
        // The length is judged before the characters.
        {std::string(kMaxText + 1, '\f'), "Text editor limit is 1 MiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { validate_text(c.text); }), c.error) << ::testing::PrintToString(c.text);
    // The byte ff occurs nowhere in valid UTF-8.
    EXPECT_EQ(error_of([] { decode_text("bad \xff byte"); }), "File is not valid UTF-8 text");
    EXPECT_EQ(decode_text("caf\xc3\xa9\n"), "caf\xc3\xa9\n");
    // Checking the text the first offending code point decides; decoding bytes, invalid UTF-8 anywhere
    // comes first, then the size, then the characters.
    const std::string utf8 = "File is not valid UTF-8 text";
    const std::string limit = "Text editor limit is 1 MiB";
    // Each row goes through both functions. In the first, the form feed precedes the bad byte, so
    // validate_text() reports binary while decode_text() reports the encoding. In the fifth, one
    // byte past the limit is also invalid: validate_text() reports the size, decode_text() the
    // encoding.
    struct Order {
        std::string bytes, validated, decoded;
    } orders[] = {
        {"\f then \xff", binary, utf8},
        {"\xff then \f", utf8, utf8},
        {"\xc3 cut short", utf8, utf8},
        {"\xc2\x85 then \xff", binary, utf8},
        {std::string(kMaxText, 'x') + "\xff", limit, utf8},
        {std::string(kMaxText, 'x') + "\f", limit, limit},
    };
    for (const auto& o : orders) {
        // Only the first 16 bytes are printed on failure, since two of the rows are longer than a
        // mebibyte.
        EXPECT_EQ(error_of([&] { validate_text(o.bytes); }), o.validated)
            << ::testing::PrintToString(o.bytes.substr(0, 16));
        EXPECT_EQ(error_of([&] { decode_text(o.bytes); }), o.decoded)
            << ::testing::PrintToString(o.bytes.substr(0, 16));
    }
}

// The whole type field decides: a socket (0o140000) carries the regular-file bit but is no file.
TEST(TextRules, EditableFilesAreRegularFilesOfAtMostOneMebibyte) {
    const std::string kind = "Text editing requires a regular file; symlinks are not supported";
    // The limit itself is still allowed; one byte more is refused.
    EXPECT_EQ(error_of([] { regular_text_attrs(attrs_of(0100644, kMaxText)); }), "");
    EXPECT_EQ(error_of([] { regular_text_attrs(attrs_of(0100644, kMaxText + 1)); }),
              "Text editor limit is 1 MiB");
    EXPECT_EQ(error_of([] { regular_text_attrs(attrs_of(0140755, 0)); }), kind);
    // A symlink carries the regular-file bit as well: 0120000 is 0100000 plus 0020000. The
    // directory in the next check does not.
    EXPECT_EQ(error_of([] { regular_text_attrs(attrs_of(0120777, 3)); }), kind);
    EXPECT_EQ(error_of([] { regular_text_attrs(attrs_of(0040755, 3)); }), kind);
    // A size the server did not report counts as over the limit, not as zero.
    sftp::Attributes no_size;
    no_size.permissions = 0100644;
    EXPECT_EQ(error_of([&] { regular_text_attrs(no_size); }), "Text editor limit is 1 MiB");
    // Transfers apply the same type rule with messages of their own, and the size limit is the
    // caller's argument.
    EXPECT_EQ(error_of([] { regular_transfer_attrs(attrs_of(0140755, 0), kTransferLimit); }),
              "Transfer requires a regular file; symlinks are not supported");
    EXPECT_EQ(error_of([] { regular_transfer_attrs(attrs_of(0100600, kTransferLimit + 1), kTransferLimit); }),
              "File exceeds this operation's download limit");
}

TEST(TextRules, SameTextAttrsIgnoresTheAccessTimeOnly) {
    sftp::Attributes a = attrs_of(0100644, 5);
    a.uid = 1;
    a.gid = 2;
    a.mtime = 7;
    a.atime = 1;
    auto b = a;
    b.atime = 99;
    EXPECT_TRUE(same_text_attrs(a, b));
    // A field present on one side and absent on the other is a difference, even with all else
    // equal. `b` is reset from `a` afterwards so that the next check varies only the modification
    // time.
    b.uid.reset();
    EXPECT_FALSE(same_text_attrs(a, b));
    b = a;
    b.mtime = 8;
    EXPECT_FALSE(same_text_attrs(a, b));
}

TEST(TextRevision, OneByteChangesOfPathContentOrSummaryChangeIt) {
    sftp::Attributes a = attrs_of(0100640, 3);
    a.uid = 1000;
    a.gid = 1000;
    a.mtime = 1700000000;
    // The reference for the checks below, each of which changes one input by a single step. The
    // repeated call with equal inputs must give the same text, or an unchanged file would look
    // edited.
    auto base = text_revision("/home/u/t.txt", "abc", revision_attributes(a));
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(text_revision("/home/u/t.txt", "abc", revision_attributes(a)), base);
    EXPECT_NE(text_revision("/home/u/t.txu", "abc", revision_attributes(a)), base);
    EXPECT_NE(text_revision("/home/u/t.txt", "abd", revision_attributes(a)), base);
    auto b = a;
    b.mtime = 1700000001;
    EXPECT_NE(text_revision("/home/u/t.txt", "abc", revision_attributes(b)), base);
    b = a;
    b.gid = 1001;
    EXPECT_NE(text_revision("/home/u/t.txt", "abc", revision_attributes(b)), base);
}

// Only the form is judged here, not whether the revision belongs to a file. Lengths 63 and 65
// enclose the valid one, and "g" is the first letter past the hex digits.
TEST(TextRevision, RevisionFormIsSixtyFourHexDigitsOfEitherCase) {
    EXPECT_EQ(error_of([] { check_revision_form(std::string(64, 'a')); }), "");
    EXPECT_EQ(error_of([] { check_revision_form(std::string(64, 'F')); }), "");
    EXPECT_EQ(error_of([] { check_revision_form(std::string(63, 'a')); }), "Invalid file revision");
    EXPECT_EQ(error_of([] { check_revision_form(std::string(65, 'a')); }), "Invalid file revision");
    EXPECT_EQ(error_of([] { check_revision_form(std::string(63, 'a') + "g"); }), "Invalid file revision");
}

TEST(StagingName, BesideTheTargetAndDirectlyUnderTheRoot) {
    // The nanoseconds are padded to nine digits behind the seconds: 1700000000 and 5 give
    // 1700000000 followed by 000000005. Without the padding, different times could yield the same
    // digits.
    EXPECT_EQ(staging_name("/home/u", 42, {1700000000, 5}, 0),
              "/home/u/.ssh-client-edit-42-1700000000000000005-0");
    // An empty directory stands for the root, so the name starts with a single slash.
    EXPECT_EQ(staging_name("", 7, {1, 123456789}, 3), "/.ssh-client-edit-7-1123456789-3");
    // With zero seconds there is no padding: 12 stays "12". The last number is the largest 64-bit
    // value and must be printed unsigned.
    EXPECT_EQ(staging_name("", 7, {0, 12}, 18446744073709551615u),
              "/.ssh-client-edit-7-12-18446744073709551615");
    // Far beyond 64-bit nanoseconds.
    EXPECT_EQ(nanos_decimal({18446744073709551615u, 999999999}), "18446744073709551615999999999");
}
