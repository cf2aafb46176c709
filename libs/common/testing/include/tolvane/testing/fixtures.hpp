#pragma once

// The settings files the fixtures of tests/harness write into $TOLVANE_FIXTURES (KEY=VALUE lines): the
// one reader of them for tests and benchmarks.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace tolvane::testing {

using FixtureSettings = std::map<std::string, std::string>;

// $TOLVANE_FIXTURES/`file`; empty when the variable is unset or the fixture did not write the file.
inline FixtureSettings read_fixture(const std::string& file) {
    FixtureSettings settings;
    const char* dir = std::getenv("TOLVANE_FIXTURES");
    if (!dir)
        return settings;
    std::ifstream in(std::filesystem::path(dir) / file);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    return settings;
}

// The loopback OpenSSH fixture's settings (tests/harness/sshd/start.sh), read once.
inline const FixtureSettings& sshd_settings() {
    static const FixtureSettings settings = read_fixture("sshd.env");
    return settings;
}

} // namespace tolvane::testing

// In a GoogleTest test: skips without the sshd fixture, or fails when running as root, where the fixture
// can always be started and its absence is a fault.
#define TOLVANE_REQUIRE_SSHD()                                                                               \
    do {                                                                                                     \
        if (::tolvane::testing::sshd_settings().empty()) {                                                   \
            if (::geteuid() != 0)                                                                            \
                GTEST_SKIP()                                                                                 \
                    << "no sshd fixture: run tests/harness/sshd/start.sh as root and set TOLVANE_FIXTURES";  \
            FAIL() << "no sshd fixture at $TOLVANE_FIXTURES/sshd.env (scripts/test.sh starts it)";           \
        }                                                                                                    \
    } while (0)
