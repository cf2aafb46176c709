// OpenSSH's own clients against the sshd fixture, the anchor the benchmarks measure ours beside.
#pragma once

#include "tolvane/bench/fixture.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::bench {

// An OpenSSH client, `program`, with the options every benchmark gives it: no configuration or known hosts
// of the user's, only the fixture's key `key`, and the key exchange and cipher ours negotiates.
inline std::vector<std::string> openssh(const std::string& program, const std::string& key) {
    return {program,
            "-F",
            "/dev/null",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "Ciphers=chacha20-poly1305@openssh.com",
            "-o",
            "KexAlgorithms=curve25519-sha256",
            "-o",
            "IdentitiesOnly=yes",
            "-i",
            key};
}

// `argv` as one shell line, each word in single quotes (none of the benchmarks' words holds one).
inline std::string shell_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv)
        line += "'" + a + "' ";
    return line;
}

// The seconds one sftp process takes to log in through `port` as the fixture's test user and run
// `commands`. The batch begins with "pwd", so an empty one still opens the SFTP session and measures what
// every batch pays before its commands. `options` are more of sftp's, as shell words.
inline double sftp_batch(const std::map<std::string, std::string>& env, std::uint16_t port,
                         const std::string& commands, const std::string& options = "") {
    // sftp reads its commands from a file of this run's own, not one others could write first.
    const testing::TempDir scratch("tolvane-sftp-batch-");
    const std::string batch = (scratch.path() / "batch").string();
    {
        std::ofstream out(batch);
        out << "pwd\n" << commands;
        out.close();
        if (!out)
            throw std::runtime_error("could not write " + batch);
    }
    std::vector<std::string> argv = openssh("sftp", env.at("SSHD_KEY_ED25519"));
    argv.insert(argv.end(), {"-q", "-P", std::to_string(port), "-b", batch});
    const std::string command = shell_line(argv) + options + " " +
                                shell_line({env.at("SSHD_USER") + "@" + env.at("SSHD_HOST")}) + "> /dev/null";
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
    return seconds(Clock::now() - start);
}

} // namespace tolvane::bench
