#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tolvane::sync_client {

// When automatic sync runs: 2 s after the vault last changed, 30 s after a success, a doubling pause after
// each failure (10 s up to 300 s), and not at all after the service refused the session or the device until
// the user acts. Pure and synchronous; times are the elapsed time since the loop started, on a monotonic
// clock. The marker grows whenever the user acts on sync or the vault is locked.
class Schedule {
public:
    using Duration = std::chrono::nanoseconds;

    // Records what the check saw; true when a run should start now.
    bool ready(Duration now, std::uint64_t marker, std::uint64_t revision);
    // Records the outcome of a run. `stop` holds runs back until the marker changes.
    void finish(Duration now, std::uint64_t marker, std::uint64_t revision, bool ok, bool stop);
    // The window is in the background, the vault is locked or sync is not ready: no run within 2 s.
    void suspend(Duration now);

    Duration due() const noexcept { return due_; }
    std::uint32_t failures() const noexcept { return failures_; }
    bool stopped() const noexcept { return stopped_; }

    static constexpr Duration debounce = std::chrono::seconds(2);
    static constexpr Duration after_success = std::chrono::seconds(30);
    static constexpr Duration first_backoff = std::chrono::seconds(10);
    static constexpr Duration longest_backoff = std::chrono::seconds(300);

private:
    struct Seen {
        std::uint64_t marker;
        std::uint64_t revision;
        bool operator==(const Seen&) const = default;
    };

    std::optional<Seen> last_;
    Duration due_{0};
    std::uint32_t failures_ = 0;
    bool stopped_ = false;
};

} // namespace tolvane::sync_client
