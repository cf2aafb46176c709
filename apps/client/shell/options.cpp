/*
 * Reads the command line in three independent passes that share no state. information_request
 * looks only for the help and version flags, which parse_options would reject as unknown, so they
 * have to be answered before it runs. parse_options_leniently reuses the strict parser one
 * argument at a time, and build macros decide which options that parser and the usage text know.
 */
#include "options.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

#include <string_view>

namespace tolvane::shell {

InformationRequest information_request(int argc, char** argv) {
    InformationRequest request = InformationRequest::None;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help returns at once while version is only noted, so "--version --help" still yields
        // Help.
        if (arg == "--help")
            return InformationRequest::Help;
        if (arg == "--version")
            request = InformationRequest::Version;
    }
    return request;
}

std::string usage_text() {
    std::string text =
        "Usage: tolvane-ssh [OPTION]\n"
        "Opens the Tolvane SSH window: SSH terminals, files and tunnels, with an encrypted vault.\n"
        "\n"
        "  --help       show this help and exit\n"
        "  --version    show the version and exit\n";
#ifdef TOLVANE_TEST_AUTOMATION
    text += "  --automation, --report-first-paint, --drawing=composited|cpu    (test builds)\n";
#endif
#ifdef TOLVANE_DEV_SERVER_OPTION
    text += "  --dev-server    load the interface from the development server (debug builds)\n";
#endif
    return text;
}

Options parse_options_leniently(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        try {
            // Each argument is parsed alone behind argv[0], since parse_options starts at index 1.
            // An unknown one then throws away only itself: in a test build, "--foo --automation"
            // still turns automation on.
            char* one[] = {argv[0], argv[i]};
            Options single = parse_options(2, one);
            options.automation = options.automation || single.automation;
            options.dev_server = options.dev_server || single.dev_server;
            options.report_first_paint = options.report_first_paint || single.report_first_paint;
            // Merged only when given, so a later unrelated argument cannot reset it; of two
            // --drawing options the last wins.
            if (single.composited)
                options.composited = single.composited;
        } catch (const Error&) {
        }
    }
    return options;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
#ifdef TOLVANE_TEST_AUTOMATION
        if (arg == "--automation") {
            options.automation = true;
            continue;
        }
        if (arg == "--report-first-paint") {
            options.report_first_paint = true;
            continue;
        }
        if (arg == "--drawing=composited" || arg == "--drawing=cpu") {
            options.composited = arg == "--drawing=composited";
            continue;
        }
#endif
#ifdef TOLVANE_DEV_SERVER_OPTION
        if (arg == "--dev-server") {
            options.dev_server = true;
            continue;
        }
#endif
        // With neither build macro defined, the first argument of any kind ends up here.
        throw Error(format("unknown option {}; see --help", arg));
    }
    return options;
}

} // namespace tolvane::shell
