/*
 * Checks two separate readings of a command line: parse_options, which fills Options or throws an
 * Error, and information_request, which only looks for a request for help or the version. Two
 * helpers turn a list of strings into argc and argv with a program name in front. Macros choose
 * which expectations on the build-specific options are compiled, so one build checks one side of
 * each.
 */
#include "options.hpp"
#include "tolvane/common/error.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tolvane::shell {
namespace {

// Taking args by value keeps the strings, and so the pointers in argv, alive for the whole call.
// No null pointer closes argv, so the parser must stop at argc, which is 2 for one argument.
Options parse(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("tolvane-ssh")};
    for (auto& a : args)
        argv.push_back(a.data());
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

// Automation and the development server exist only in the builds made for them; elsewhere they are
// unknown options like any other.
TEST(Options, OnlyTheBuildsMadeForThemTakeTheirOptions) {
    EXPECT_FALSE(parse({}).automation);
    try {
        parse({"--verbose"});
        ADD_FAILURE() << "--verbose was taken";
    } catch (const Error& e) {
        EXPECT_EQ(e.sentence(), "unknown option --verbose; see --help");
    }
#ifdef TOLVANE_TEST_AUTOMATION
    EXPECT_TRUE(parse({"--automation"}).automation);
    EXPECT_TRUE(parse({"--report-first-paint"}).report_first_paint);
    EXPECT_EQ(parse({"--drawing=composited"}).composited, std::optional<bool>(true));
    // Comparing with a filled optional tells an explicit "cpu" from no choice at all, which the
    // next check expects to be empty.
    EXPECT_EQ(parse({"--drawing=cpu"}).composited, std::optional<bool>(false));
    EXPECT_FALSE(parse({}).composited);
    EXPECT_THROW(parse({"--drawing=gpu"}), Error);
#else
    EXPECT_THROW(parse({"--drawing=cpu"}), Error);
    EXPECT_THROW(parse({"--automation"}), Error);
    EXPECT_THROW(parse({"--report-first-paint"}), Error);
#endif
#ifdef TOLVANE_DEV_SERVER_OPTION
    EXPECT_TRUE(parse({"--dev-server"}).dev_server);
#else
    EXPECT_THROW(parse({"--dev-server"}), Error);
#endif
}

InformationRequest information(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("tolvane-ssh")};
    for (auto& a : args)
        argv.push_back(a.data());
    return information_request(static_cast<int>(argv.size()), argv.data());
}

TEST(Options, HelpAndVersionAreAnsweredWhereverTheyStand) {
    struct Case {
        std::vector<std::string> args;
        InformationRequest expected;
    };
    // Help wins over version even when it stands second, and "--helpme" shows that a whole
    // argument has to match, not its beginning.
    const std::vector<Case> cases{
        {{}, InformationRequest::None},
        {{"--verbose"}, InformationRequest::None},
        {{"--helpme"}, InformationRequest::None},
        {{"--help"}, InformationRequest::Help},
        {{"--version"}, InformationRequest::Version},
        {{"--version", "--help"}, InformationRequest::Help},
        {{"--verbose", "--version"}, InformationRequest::Version},
    };
    for (const auto& c : cases)
        EXPECT_EQ(information(c.args), c.expected) << testing::PrintToString(c.args);
    // Neither is an option of the window itself.
    EXPECT_THROW(parse({"--help"}), Error);
}

} // namespace
} // namespace tolvane::shell
