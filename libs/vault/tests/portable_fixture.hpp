#pragma once

#include "tolvane/common/error.hpp"
#include "tolvane/vault/portable.hpp"
#include "vault_test_support.hpp"

#include <string>
#include <vector>

// Helpers shared by the portable host list and OpenSSH import tests.
namespace tolvane::vault::portable::fixture {

inline std::string fixture_text(const std::string& name) {
    return vault_test::read_file(std::string(TOLVANE_VAULT_FIXTURES) + "/" + name);
}

// One row in a line: "label | address | port | username | blocked | warnings", with "-" for an absent
// port, "ok" for an importable row and the warnings joined by "; ".
inline std::string summary(const Entry& e) {
    std::string warnings;
    for (const auto& w : e.warnings)
        warnings += (warnings.empty() ? "" : "; ") + w;
    return std::string(e.host.label.view()) + " | " + std::string(e.host.address.view()) + " | " +
           (e.host.port ? std::to_string(*e.host.port) : "-") + " | " + std::string(e.host.username.view()) +
           " | " + e.blocked.value_or("ok") + " | " + warnings;
}

inline std::vector<std::string> summaries(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(summary(e));
    return out;
}

// The error chain of `f`, outermost first, joined by ": "; "(no error)" when it returns.
template <class F> std::string chain_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full();
    }
    return "(no error)";
}

} // namespace tolvane::vault::portable::fixture
