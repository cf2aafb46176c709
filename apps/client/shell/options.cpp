#include "options.hpp"

#include <string_view>

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

namespace tolvane::shell {

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
#ifdef TOLVANE_TEST_AUTOMATION
        if (arg == "--automation") {
            options.automation = true;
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
