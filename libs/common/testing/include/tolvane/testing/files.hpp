#pragma once

// The one reader of whole files for tests and benchmarks.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tolvane::testing {

// The bytes of `path`; empty when it cannot be opened (a process's /proc entry may go while it is read).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of a file the caller cannot go on without; throws naming it when it cannot be opened.
inline std::string read_required_file(const std::filesystem::path& path) {
    if (!std::ifstream(path, std::ios::binary))
        throw std::runtime_error("cannot read " + path.string());
    return read_file(path);
}

} // namespace tolvane::testing
