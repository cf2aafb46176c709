// "agent_export_result" over a real open vault: the dialog it asks for, an unknown job refused before any
// dialog, a cancelled dialog, and a lock while the dialog is open refusing the write.
#include "../connections/connections_support.hpp"
#include "agent_probe.hpp"
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;
using namespace tolvane::app::agents;
using namespace tolvane::app::test;

namespace {

// Has to be the passphrase the fixture's vault opens with, because the unlock inside the dialog is
// expected to succeed.
constexpr const char* kPassphrase = R"({"secret":"correct horse battery","recovery":false})";

// A finished user run, in memory and saved, so it is still found after a lock.
Awaitable<void> add_saved_run(std::shared_ptr<Agent> agent, Job job) {
    // Read before the job is moved into the list; afterwards the moved-from job should not be
    // relied on.
    const std::uint64_t epoch = job.epoch;
    co_await add_job(agent, std::move(job));
    const Change change = co_await agent->begin_change();
    co_await agent->persist(change, epoch);
}

class ExportVault : public OpenVault {
public:
    // The id is fixed at 32 times 'e', so one run per vault is what the tests can tell apart. The
    // result is filled in as well as the state, because an export without a result is refused.
    std::string add_run() {
        Bridge& bridge = application().bridge();
        Job job;
        job.id = std::string(32, 'e');
        job.host_id = std::string(32, 'f');
        job.host_label = "web";
        job.address = "127.0.0.1:22";
        job.action = Action{Action::Execute{std::string(32, 'd'), "uptime", 10}};
        job.state = "completed";
        job.created_at = 1700000000;
        job.origin = Origin::User;
        job.cancel = bridge.sync_token().child();
        job.epoch = bridge.lock_epoch();
        Execution result;
        result.state = "completed";
        result.stdout_text = "up 3 days";
        result.exit_status = 0;
        job.result = result;
        run(add_saved_run(application().context().agent, job));
        return job.id;
    }
    std::string args(const std::string& id) { return R"({"id":")" + id + R"("})"; }
};

} // namespace

TEST(agent_export, AsksForATextFileAndWritesTheReport) {
    ExportVault vault;
    const std::string id = vault.add_run();
    // An id of 32 zeros has the same length as the run's id but matches no job, so the lookup is
    // what fails. The empty request list then shows that no dialog was opened for it.
    EXPECT_EQ(vault.harness.err("agent_export_result", vault.args(std::string(32, '0'))),
              "Request not found");
    EXPECT_TRUE(vault.harness.app().dialog_requests().empty());

    const auto target = vault.dir.path() / "result.txt";
    vault.harness.app().answer(target);
    // The answer is queued first because the command asks for it while ok() is waiting. Success is
    // the chosen path as a JSON string, hence the added quotes.
    EXPECT_EQ(vault.harness.ok("agent_export_result", vault.args(id)), "\"" + target.string() + "\"");
    auto requests = vault.harness.app().dialog_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "Export command result");
    EXPECT_EQ(requests[0].file_name, "ssh-command-result.txt");
    ASSERT_EQ(requests[0].filters.size(), 1u);
    EXPECT_EQ(requests[0].filters[0].name, "Text file");
    EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"txt"});
    // The leading newline in the searched text makes sure the heading starts a line of its own.
    EXPECT_NE(read_file(target).find("\nStandard output:\nup 3 days\n"), std::string::npos);

    // No answer left: a cancelled dialog.
    EXPECT_EQ(vault.harness.ok("agent_export_result", vault.args(id)), "null");
    // An empty path is an answer, unlike having none: the command fails here, while the cancelled
    // dialog above gave null.
    vault.harness.app().answer(std::filesystem::path());
    EXPECT_EQ(vault.harness.err("agent_export_result", vault.args(id)), "Choose a local file location");
}

TEST(agent_export, ALockWhileTheDialogIsOpenRefusesTheWrite) {
    ExportVault vault;
    const std::string id = vault.add_run();
    const auto target = vault.dir.path() / "result.txt";
    // The callback runs in the middle of the command, when the dialog is asked for. It unlocks
    // again before returning a usable path, so the vault is open by the time of the write and the
    // refusal must come from the lock in between.
    vault.harness.app().answer_with([&]() -> std::optional<std::filesystem::path> {
        vault.harness.ok("vault_lock");
        vault.harness.ok("vault_unlock", kPassphrase);
        return target;
    });
    EXPECT_EQ(vault.harness.err("agent_export_result", vault.args(id)),
              "Vault changed; unlock and choose Export result again");
    EXPECT_FALSE(std::filesystem::exists(target));
}
