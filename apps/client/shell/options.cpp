#include "options.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

#include <string_view>

namespace tolvane::shell {

Options parse_options_leniently(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        try {
            char* one[] = {argv[0], argv[i]};
            Options single = parse_options(2, one);
            options.automation = options.automation || single.automation;
            options.dev_server = options.dev_server || single.dev_server;
            options.report_first_paint = options.report_first_paint || single.report_first_paint;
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
        throw Error(format("unknown option `{}`", arg));
    }
    return options;
}

} // namespace tolvane::shell
