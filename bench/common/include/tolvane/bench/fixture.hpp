// What the benchmarks against the sshd fixture share: its env file, whole files, timing.
#pragma once

#include "tolvane/testing/files.hpp"
#include "tolvane/testing/fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace tolvane::bench {

using Clock = std::chrono::steady_clock;

// The sshd fixture's settings ($TOLVANE_FIXTURES/sshd.env); exits with status 2 and a hint when they are
// missing or lack `required_key`. `program` names the benchmark in that hint.
inline std::map<std::string, std::string> load_sshd_env(const std::string& program,
                                                        const std::string& required_key = "SSHD_HOST") {
    const char* dir = std::getenv("TOLVANE_FIXTURES");
    if (!dir) {
        std::cerr << program << ": set TOLVANE_FIXTURES to the fixture directory (see README.md)\n";
        std::exit(2);
    }
    auto env = testing::read_fixture("sshd.env");
    if (!env.count(required_key)) {
        std::cerr << program << ": no sshd.env with " << required_key << " in " << dir << "\n";
        std::exit(2);
    }
    return env;
}

using testing::read_file;

inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace tolvane::bench
