#pragma once

#include <filesystem>

// Page downloads can hold vault data (the encrypted vault export): they are written into a folder only
// the user can enter, beside the chosen file, and moved into place owner-only (0600) once complete. The
// web engine writes its files with the default mode, so the file is never readable by others while
// written, and a failed download leaves nothing behind.
namespace tolvane::shell {

class StagedDownload {
public:
    // Creates the private folder (0700) beside `target`. Throws tolvane::Error when it cannot.
    explicit StagedDownload(std::filesystem::path target);
    ~StagedDownload(); // removes whatever is still staged
    StagedDownload(const StagedDownload&) = delete;
    StagedDownload& operator=(const StagedDownload&) = delete;

    // Where the engine writes the download.
    const std::filesystem::path& staged_file() const { return staged_file_; }
    const std::filesystem::path& target() const { return target_; }

    // The download is complete: made 0600 and moved over `target`. Throws tolvane::Error on failure
    // (the staged data is then removed).
    void complete();

private:
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path folder_;
    std::filesystem::path staged_file_;
};

} // namespace tolvane::shell
