#pragma once

// The read tools' test fixture: an open vault, the agent, its access granted, and records added
// straight into the vault.

#include "../connections/connections_support.hpp"
#include "agent_support.hpp"
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/mcp/call_tool.hpp"
#include "tolvane/vault/records.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace tolvane::app::test {

namespace records = tolvane::vault::records;

// A host of the vault, as a user would save it.
inline records::Host host(std::string label, std::optional<std::uint16_t> port,
                          std::string username = "deploy") {
    records::Host h;
    h.id = records::Text(tolvane::new_id());
    h.version = 1;
    h.label = records::Text(label);
    h.address = records::Text("10.0.0.7");
    h.port = port;
    h.username = records::Text(username);
    h.tags.push_back(records::Text("prod"));
    h.notes = records::Text("not for agents");
    return h;
}

class McpReadTools : public ::testing::Test {
protected:
    std::shared_ptr<agents::Agent> agent() { return vault.application().context().agent; }

    void add(records::Host h) {
        auto edit = [h = std::move(h)](records::VaultData& data) mutable {
            data.hosts.push_back(std::move(h));
        };
        vault.run(vault.application().bridge().mutate(std::move(edit)));
    }
    void add(records::Snippet s) {
        auto edit = [s = std::move(s)](records::VaultData& data) mutable {
            data.snippets.push_back(std::move(s));
        };
        vault.run(vault.application().bridge().mutate(std::move(edit)));
    }

    void grant(std::vector<std::string> hosts, bool files, bool library) {
        vault.run(install_access(agent(), agents::AccessConfig{std::move(hosts), files, library}));
    }

    // The tool's result as compact JSON, or "error: " and its sentence.
    std::string call(std::string name, std::string_view arguments = "{}") {
        try {
            return json::dump(vault.run(mcp::call_tool(
                agent(), std::move(name), json::parse(arguments, {json::Duplicates::LastWins}))));
        } catch (const tolvane::Error& e) {
            return "error: " + e.sentence();
        }
    }

    OpenVault vault;
};

} // namespace tolvane::app::test
