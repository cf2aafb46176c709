#include "application_target.hpp"

#include <filesystem>

#include "tolvane/common/error.hpp"

namespace tolvane::shell {

namespace {

// Until the application library's command table is linked in: every command is unknown.
class StandInTarget : public CommandTarget {
public:
    void dispatch(PageCall call, Reply reply) override { reply->error(not_found_sentence(call.command)); }
    bool recovery_pending() override { return false; }
    void focus_changed(bool) override {}
};

} // namespace

std::unique_ptr<CommandTarget> setup_application(Shell& shell) {
    std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / shell.configuration().identifier;
    if (!dir.is_absolute())
        throw Error("Vault directory must be absolute");
    return std::make_unique<StandInTarget>();
}

} // namespace tolvane::shell
