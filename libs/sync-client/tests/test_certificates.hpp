#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// The sync service double's test certificates (make-ca.sh), made once per test program in a private
// directory that goes when the program ends.
namespace tolvane::sync_client::testing {

inline const std::filesystem::path& certificate_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-sync-ca-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        const std::string command = std::string(TOLVANE_SYNC_HARNESS) + "/make-ca.sh '" + pattern + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("make-ca.sh failed");
        static struct Remove {
            std::filesystem::path path;
            ~Remove() {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        } remove{pattern};
        return std::filesystem::path(pattern);
    }();
    return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string certificate(const std::string& name) {
    return read_file(certificate_dir() / name);
}

} // namespace tolvane::sync_client::testing
