// A job's command result written to a text file the user picks.
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/result_export.hpp"
#include "tolvane/app/core/save_target.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/recovery_export.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/vault/storage_files.hpp"

namespace tolvane::app::agents {

namespace files = vault::storage::files;
namespace fs = std::filesystem;

namespace {

void line(SecretString& out, std::string_view text) {
    out.append(text.data(), text.size());
    out.append("\n");
}

DialogRequest destination_request() {
    return DialogRequest{"Export command result", "ssh-command-result.txt", {{"Text file", {"txt"}}}};
}

} // namespace

SecretString report_text(const Record& record) {
    const Execution& result = record.result.value();
    const auto* execute = std::get_if<Action::Execute>(&record.action.value);
    SecretString out;
    line(out, "SSH command result");
    line(out, "Host: " + record.host_label);
    line(out, "Address: " + record.address);
    line(out, "Requested at (Unix seconds, UTC): " + std::to_string(record.created_at));
    line(out, "State: " + record.state);
    line(out, "Exit status: " + (result.exit_status ? std::to_string(*result.exit_status) : "unknown"));
    line(out, result.truncated ? "Output truncated: true" : "Output truncated: false");
    line(out, "");
    line(out, "Command:");
    line(out, execute ? std::string_view(execute->command) : std::string_view());
    line(out, "");
    line(out, "Standard output:");
    line(out, result.stdout_text);
    line(out, "");
    line(out, "Standard error:");
    line(out, result.stderr_text);
    return out;
}

void save_export(const fs::path& path, const Record& record) {
    if (!path.is_absolute() || !recovery_export::has_txt_extension(path))
        throw Error("Choose a local .txt file for the result");
    save_target::refuse_non_regular(path);
    if (!record.result)
        throw Error("This request has no command output");
    if (path.parent_path().empty())
        throw Error("Choose a folder");
    const SecretString text = report_text(record); // wiped when it goes out of scope, on every path
    // Exclusive, 0600 and not following links: the output may hold secrets and the folder may be shared.
    files::replace(path, text.view());
}

} // namespace tolvane::app::agents

namespace tolvane::app::bodies {

namespace {

Awaitable<std::optional<std::filesystem::path>>
choose_destination(AppHandle& app, async::Runtime::blocking_executor_type pool) {
    return save_target::choose(app, pool, agents::destination_request());
}

Awaitable<void> save_unless_relocked(Bridge bridge, std::uint64_t epoch, std::filesystem::path path,
                                     agents::Record record) {
    // Held until the file is written, so a lock waits for the write and cannot slip in between.
    auto held = co_await bridge.guard();
    auto job = [bridge, epoch, held = std::move(held), path = std::move(path),
                record = std::move(record)]() mutable {
        if (!held.is_open() || bridge.lock_epoch() != epoch)
            throw Error("Vault changed; unlock and choose Export result again");
        agents::save_export(path, record);
    };
    co_await async::run_blocking(bridge.blocking_pool(), std::move(job));
}

} // namespace

Awaitable<std::optional<std::string>> agent_export_result(const Context& context, std::string id) {
    auto agent = context.agent;
    Bridge bridge = *context.bridge;
    const std::uint64_t epoch = bridge.lock_epoch();
    co_await agent->details(id); // an unknown id fails before any dialog opens
    std::optional<std::filesystem::path> chosen =
        co_await choose_destination(*context.app, bridge.blocking_pool());
    if (!chosen)
        co_return std::nullopt;
    // The shell's dialogs offer local files only; an empty answer is the one sign of anything else.
    if (chosen->empty())
        throw Error("Choose a local file location");
    // Read again: the report shows the job as it stands now, not as it stood when the dialog opened.
    agents::Record latest = co_await agent->details(id);
    co_await save_unless_relocked(bridge, epoch, *chosen, std::move(latest));
    co_return text::lossy_utf8(chosen->native(), text::Replacement::each_byte);
}

} // namespace tolvane::app::bodies
