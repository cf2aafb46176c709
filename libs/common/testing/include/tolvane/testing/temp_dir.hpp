#pragma once

// The one maker of temporary directories for tests.

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>

namespace tolvane::testing {

// A fresh directory (mkdtemp: a name no other run has) under `parent`, removed with everything in it when
// this goes, also when a test left it unwritable.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tolvane-test-",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed under " + parent.string());
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace tolvane::testing
