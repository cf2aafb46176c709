/*
 * Exercises loading and saving of Preferences as one small JSON file, with each test working on
 * its own temporary folder. The load tests write raw text and use load_failure to turn the outcome
 * into a string, so accepted and refused files can be compared in the same way. The save tests
 * look at what is left on disk: exact bytes, mode, folder entries and the error text. Together
 * they fix the rule that a missing file means defaults, while a file that exists but cannot be
 * read or parsed is an error.
 */
#include "../test_support.hpp"
#include "tolvane/app/workspace/preferences.hpp"
#include "tolvane/common/error.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tolvane;
using namespace tolvane::app;

namespace {

// Only Error is turned into text; an exception of another type escapes and fails the calling test,
// so the loader must report its failures as Error.
std::string load_failure(const std::filesystem::path& path) {
    try {
        Preferences::load(path);
    } catch (const Error& e) {
        return e.what();
    }
    return "loaded";
}

} // namespace

TEST(Preferences, MissingFileGivesDefaultsAndWritesNothing) {
    test::TempDir dir;
    auto path = dir.path() / "preferences.json";
    EXPECT_EQ(Preferences::load(path), (Preferences{15, false}));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Preferences, FileCases) {
    struct Case {
        std::string content;
        std::string expected; // "loaded" or the failure sentence
    };
    // The table separates a field left out from a field with a bad value: autoLockMinutes may be
    // absent or null, disconnectOnLock may not be absent. 65536 is one above the largest u16 and
    // fails as a type error, while 10 and 0 fit a u16 and fail only the check for supported
    // intervals.
    const std::vector<Case> cases = {
        {R"({"autoLockMinutes":60,"disconnectOnLock":true})", "loaded"},
        {R"({"disconnectOnLock":true})", "loaded"},
        {R"({"autoLockMinutes":null,"disconnectOnLock":false})" + std::string(900, ' '), "loaded"},
        {R"({"autoLockMinutes":15})", "missing field `disconnectOnLock`"},
        {R"({"autoLockMinutes":10,"disconnectOnLock":false})", "Choose a supported auto-lock interval"},
        {R"({"autoLockMinutes":0,"disconnectOnLock":false})", "Choose a supported auto-lock interval"},
        {R"({"autoLockMinutes":15,"disconnectOnLock":false,"theme":"dark"})",
         "unknown field `theme`, expected `autoLockMinutes` or `disconnectOnLock`"},
        {R"({"disconnectOnLock":true,"disconnectOnLock":false})", "duplicate field `disconnectOnLock`"},
        {R"({"autoLockMinutes":"15","disconnectOnLock":false})",
         R"(invalid type: string "15", expected u16)"},
        {R"({"autoLockMinutes":15.0,"disconnectOnLock":false})",
         "invalid type: floating point `15.0`, expected u16"},
        {R"({"autoLockMinutes":-1,"disconnectOnLock":false})", "invalid value: integer `-1`, expected u16"},
        {R"({"autoLockMinutes":65536,"disconnectOnLock":false})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"autoLockMinutes":15,"disconnectOnLock":0})", "invalid type: integer `0`, expected a boolean"},
        {R"([15,false])", "invalid type: sequence, expected struct Preferences"},
    };
    test::TempDir dir;
    auto path = dir.path() / "preferences.json";
    for (const auto& c : cases) {
        test::write_file(path, c.content);
        std::string got = load_failure(path);
        // Failures are compared as prefixes, so the loader may add more after the sentence. A load
        // that wrongly succeeds yields "loaded", which begins none of the expected sentences.
        if (c.expected == "loaded")
            EXPECT_EQ(got, "loaded") << c.content;
        else
            EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.content;
    }
}

TEST(Preferences, TrailingTextAndEmptyFileAreRefused) {
    test::TempDir dir;
    auto path = dir.path() / "preferences.json";
    test::write_file(path, R"({"disconnectOnLock":true} x)");
    EXPECT_NE(load_failure(path), "loaded");
    test::write_file(path, "");
    EXPECT_NE(load_failure(path), "loaded");
    // Whitespace after the closing brace is the one kind of trailing text that is accepted.
    test::write_file(path, "{\"disconnectOnLock\":true}\n\t ");
    EXPECT_EQ(load_failure(path), "loaded");
}

TEST(Preferences, SizeLimitIsInclusive) {
    test::TempDir dir;
    auto path = dir.path() / "preferences.json";
    std::string body = R"({"autoLockMinutes":5,"disconnectOnLock":false})";
    // The body is 46 bytes, so padding it with the limit minus 46 spaces gives a file of exactly
    // the limit; the second file is one byte longer. Spaces keep the JSON valid, so size alone
    // decides.
    test::write_file(path, body + std::string(kPreferencesFileLimit - body.size(), ' '));
    EXPECT_EQ(load_failure(path), "loaded");
    test::write_file(path, body + std::string(kPreferencesFileLimit + 1 - body.size(), ' '));
    EXPECT_EQ(load_failure(path), "Preferences file exceeds limit");
}

TEST(Preferences, UnreadableFileStopsInsteadOfFallingBack) {
    test::TempDir dir;
    auto path = dir.path() / "preferences.json";
    // A directory exists but cannot be read as a file, and unlike a file without read permission
    // it also fails for root.
    std::filesystem::create_directory(path);
    EXPECT_EQ(load_failure(path), "Is a directory (os error 21)");
}

TEST(Preferences, SaveWritesExactBytesOwnerOnlyAndNoTemporary) {
    test::TempDir dir;
    auto path = dir.path() / "preferences.json";
    // The old file is readable by others, so the 0600 checked below cannot have been carried over
    // from it.
    test::write_file(path, "old");
    ::chmod(path.c_str(), 0644);
    Preferences{std::nullopt, true}.save(path);
    EXPECT_EQ(test::read_file(path), R"({"autoLockMinutes":null,"disconnectOnLock":true})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"preferences.json"});
    // Null must come back as no interval, not as the default of 15.
    EXPECT_EQ(Preferences::load(path), (Preferences{std::nullopt, true}));
}

TEST(Preferences, SaveRefusesUnsupportedIntervalBeforeTouchingDisk) {
    test::TempDir dir;
    auto path = dir.path() / "preferences.json";
    try {
        Preferences{10, false}.save(path);
        FAIL() << "saved";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Choose a supported auto-lock interval");
    }
    // Not even a temporary file may appear, so the interval check has to come before the first
    // write.
    EXPECT_TRUE(test::entries(dir.path()).empty());
}

TEST(Preferences, FailedWriteNamesTheTemporaryAndLeavesTargetAlone) {
    test::TempDir dir;
    // This folder is not created, so opening the temporary file inside it is what fails.
    auto sub = dir.path() / "gone";
    try {
        Preferences{}.save(sub / "preferences.json");
        FAIL() << "saved";
    } catch (const Error& e) {
        std::string text = e.what();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(text.rfind("No such file or directory (os error 2) at path \"", 0), 0u) << text;
        EXPECT_NE(text.find("/gone/.tmp"), std::string::npos) << text;
    }
    // A rename onto a directory fails after the temporary was written: it must not stay behind.
    std::filesystem::create_directory(dir.path() / "preferences.json");
    test::write_file(dir.path() / "preferences.json" / "x", "x");
    EXPECT_THROW(Preferences{}.save(dir.path() / "preferences.json"), Error);
    EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"preferences.json"});
}
