#pragma once

#include "tolvane/testing/files.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// The sync service double's test certificates (make-ca.sh), made once per test program in a private
// directory that goes when the program ends.
namespace tolvane::sync_client::testing {

inline const std::filesystem::path& certificate_dir() {
    static const std::filesystem::path dir = [] {
        // The running double's certificates when there is one: the same files, and no openssl runs.
        if (const char* fixtures = std::getenv("TOLVANE_FIXTURES")) {
            const auto shared = std::filesystem::path(fixtures) / "sync-service" / "ca";
            if (std::filesystem::exists(shared / "ca17.pem"))
                return shared;
        }
        static const tolvane::testing::TempDir made("tolvane-sync-ca-");
        const std::string command =
            std::string(TOLVANE_SYNC_HARNESS) + "/make-ca.sh '" + made.path().string() + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("make-ca.sh failed");
        return made.path();
    }();
    return dir;
}

inline std::string certificate(const std::string& name) {
    return tolvane::testing::read_required_file(certificate_dir() / name);
}

} // namespace tolvane::sync_client::testing
