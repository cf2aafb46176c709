#pragma once

#include <optional>
#include <string>

// The command line of tolvane-ssh. Release builds take no options at all: the development server and
// test automation exist only in the builds made for them.
namespace tolvane::shell {

struct Options {
    bool automation = false; // WebDriver control (test builds only)
    bool dev_server = false; // load the interface from the development server (debug builds only)
    // Print the moment of the first painted gateway frame on standard output and exit (test builds only;
    // the start-up benchmark).
    bool report_first_paint = false;
    // `--drawing=composited` or `--drawing=cpu`: the page drawn on that path instead of the one the shell
    // chooses (test builds only), so that a WebDriver session can measure what users get.
    std::optional<bool> composited;
};

// `--help` and `--version` are answered before anything starts, in every build; `--help` wins when both
// are given.
enum class InformationRequest { None, Help, Version };
InformationRequest information_request(int argc, char** argv);
// The usage lines `--help` prints.
std::string usage_text();

// Parses argv after GTK has taken its own options. Throws tolvane::Error ("unknown option X; see --help")
// on an unknown option.
Options parse_options(int argc, char** argv);

// The same before GTK has seen argv: unknown arguments are skipped (they may be the toolkit's).
Options parse_options_leniently(int argc, char** argv);

} // namespace tolvane::shell
