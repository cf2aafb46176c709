#include "portable_glob.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tolvane::vault::portable {
namespace {

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The matcher the importer used before: it steps back to the most recent "*" on every mismatch, which
// costs time proportional to the pattern times the text. Its answers are the ones to keep.
bool reference_matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

TEST(HostPatterns, MatchLikeTheStepBackMatcher) {
    struct Case {
        std::string pattern;
        std::string name;
        bool matches;
    };
    const std::string a127(127, 'a');
    const Case cases[] = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "anything", true},
        {"**", "", true},
        {"web", "web", true},
        {"web", "WEB", true},
        {"WEB*", "web-1", true},
        {"web", "web1", false},
        {"web", "we", false},
        {"?", "", false},
        {"?", "x", true},
        {"??", "x", false},
        {"w?b", "wEb", true},
        {"*.example.com", "db.example.com", true},
        {"*.example.com", "example.com", false},
        {"db*", "db", true},
        {"*db", "db", true},
        {"*db*", "xdbx", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "acb", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*a", "a", false}, // the pieces before and after the stars must not overlap
        {"a*a", "aa", true},
        {"*ab*ab*", "abab", true},
        {"*ab*ab*", "aba", false},
        {"*?b", "b", false},
        {"*?b", "ab", true},
        {"*a?c*", "abbabc", true}, // the first "ab" is a false start
        {"*aab", "aaab", true},    // a piece that overlaps itself
        {"*abab?", "abababx", true},
        {"*[a]*", "[a]", true}, // brackets are ordinary bytes
        {"*" + a127, std::string(128, 'a'), true},
        {"*" + a127.substr(1) + "b", std::string(128, 'a'), false},
        {std::string(64, '*') + "b", std::string(127, 'a') + "b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_matches(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
        EXPECT_EQ(reference_matches(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
    }
}

// Every name of up to five bytes over a small alphabet against every pattern of up to five bytes, which
// covers each way stars, "?" and case can meet.
TEST(HostPatterns, AgreeWithTheStepBackMatcherOnEverySmallPattern) {
    auto all_words = [](std::string_view alphabet, std::size_t longest) {
        std::vector<std::string> words{""};
        for (std::size_t begin = 0, length = 0; length < longest; ++length) {
            const std::size_t end = words.size();
            for (std::size_t i = begin; i < end; ++i)
                for (char c : alphabet)
                    words.push_back(words[i] + c);
            begin = end;
        }
        return words;
    };
    const auto patterns = all_words("aB*?", 5);
    const auto names = all_words("abA", 5);
    std::size_t disagreements = 0;
    for (const auto& pattern : patterns)
        for (const auto& name : names)
            if (glob_matches(pattern, name) != reference_matches(pattern, name) && ++disagreements < 5)
                ADD_FAILURE() << pattern << " vs " << name;
    EXPECT_EQ(disagreements, 0u);
}

TEST(HostPatterns, PiecesLongerThanTheFastSearchStillMatch) {
    const std::string piece(kMaxLinearPieceBytes + 2, 'a');
    EXPECT_TRUE(glob_matches("*" + piece + "*", "xx" + piece + "yy"));
    EXPECT_FALSE(glob_matches("*" + piece + "*", "xx" + piece.substr(1) + "yy"));
    EXPECT_TRUE(glob_matches("?*" + piece + "b*", "x" + piece + "ab" + "z"));
}

} // namespace
} // namespace tolvane::vault::portable
