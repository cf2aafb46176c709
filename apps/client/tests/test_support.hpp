/*
 * Small file helpers for the tests: they write and read whole files and list a directory, so a
 * test can compare contents and look for leftovers.
 */
#pragma once

#include "tolvane/testing/files.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolvane::app::test {

using tolvane::testing::TempDir;

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    // Binary mode keeps line endings as given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

using tolvane::testing::read_file;

// Names in a directory, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // The iterator's order is unspecified, so unsorted lists could not be compared.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tolvane::app::test
