#pragma once

#include "tolvane/common/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

namespace tolvane::app {

// The user's two workspace settings kept outside the vault, in "preferences.json" beside the vault file.
struct Preferences {
    // Idle minutes before the vault locks itself; nullopt never locks by idleness.
    std::optional<std::uint16_t> auto_lock_minutes = 15;
    // On lock, close every session (true) or only cancel connections still being opened (false).
    bool disconnect_on_lock = false;

    bool operator==(const Preferences&) const = default;

    // Reads the record from a parsed value: an object with only "autoLockMinutes" (missing or null reads
    // as never) and the required boolean "disconnectOnLock". The interval is not checked here.
    static Preferences read(const json::Value& value);

    // The file's content and the wire form: compact, both keys in order, no line break; from its field list.
    std::string to_json() const;

    // Reads the file at `path`: the defaults when it does not exist; refuses anything over 1024 bytes,
    // anything that does not read, and an unsupported interval. Nothing is written.
    static Preferences load(const std::filesystem::path& path);

    // Checks the interval, then replaces the file at `path` atomically with an owner-only file.
    void save(const std::filesystem::path& path) const;

    // "Choose a supported auto-lock interval" unless the interval is never, 5, 15, 30 or 60 minutes.
    void check_interval() const;
};

// How the page knows them: "Preferences".
json::PageRecord page_record(std::type_identity<Preferences>);

inline constexpr std::size_t kPreferencesFileLimit = 1024;

} // namespace tolvane::app
