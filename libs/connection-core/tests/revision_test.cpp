/*
 * Pins the text summary of a file's attributes and the digest made from path, content and
 * attributes. Fixed vectors hold the exact output, and comparisons against a base digest show that
 * a change in an input changes the result.
 */
#include "files/revision.hpp"

#include <gtest/gtest.h>

using namespace tolvane::connection_core::files;

namespace {

RevisionAttributes root_file(std::uint64_t size) {
    return {size, 0u, 0u, 33188u, 7u};
}

} // namespace

// The same vectors are checked against the save script's own digest in admin_save_script_test.py.
TEST(TextRevision, GoldenVectors) {
    EXPECT_EQ(revision_summary(root_file(5)), "Some(5):Some(0):Some(0):Some(33188):Some(7)");
    EXPECT_EQ(text_revision("/etc/x.txt", "hello", root_file(5)),
              "b342615e37b871301603d3e87ae5ed335aa0856275d61192fe795c0f15be7423");
    // An unknown owner must read None, not Some(0), so that it can't be confused with owner 0 in
    // the vector above.
    RevisionAttributes no_owner{5u, std::nullopt, std::nullopt, 33188u, 7u};
    EXPECT_EQ(revision_summary(no_owner), "Some(5):None:None:Some(33188):Some(7)");
    EXPECT_EQ(text_revision("/etc/x.txt", "hello", no_owner),
              "60435aeb5e8acb1c239cbbe366d9f80139afe613f733a44d228e08efeae02f95");
    EXPECT_EQ(text_revision("/e", "", {0u, 1000u, 1000u, 33152u, 1700000000u}),
              "26ae227339f7cca612d9be67a524186beddd8117beb26d704ab8a9d7ed83e02a");
    EXPECT_EQ(revision_summary({}), "None:None:None:None:None");
}

// The length prefix keeps a byte moved from the path into the content from giving the same digest.
TEST(TextRevision, EveryPartChangesTheDigest) {
    auto base = text_revision("/a/b", "xy", root_file(2));
    // Path and content joined give "/a/bxy" here and in the base; only the place where they split
    // differs.
    EXPECT_NE(text_revision("/a/bx", "y", root_file(2)), base);
    EXPECT_NE(text_revision("/a/c", "xy", root_file(2)), base);
    EXPECT_NE(text_revision("/a/b", "xz", root_file(2)), base);
    auto other_mode = root_file(2);
    // 33184 is octal 100640 against 100644 in the base, so a single permission bit must show.
    other_mode.permissions = 33184u;
    EXPECT_NE(text_revision("/a/b", "xy", other_mode), base);
    auto no_time = root_file(2);
    no_time.modified.reset();
    EXPECT_NE(text_revision("/a/b", "xy", no_time), base);
    // Without this repeat, a digest that varied from call to call would pass the inequalities
    // above.
    EXPECT_EQ(text_revision("/a/b", "xy", root_file(2)), base);
}
