#include "tolvane/app/workspace/preferences.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/vault/storage_files.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tolvane::app {

namespace {

namespace files = vault::storage::files;
using vault::storage::Step;

constexpr std::string_view kAutoLock = "autoLockMinutes";
constexpr std::string_view kDisconnect = "disconnectOnLock";

// The system's error text as the user sees it elsewhere: "No such file or directory (os error 2)".
std::string system_text(int err) {
    return format("{} (os error {})", std::strerror(err), err);
}

// Reads at most `limit + 1` bytes, enough to tell an oversized file from one at the limit.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw Error(system_text(errno));
    }
    std::string content;
    std::array<char, 512> chunk{};
    while (content.size() <= limit) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error(system_text(errno));
        }
        if (n == 0)
            break;
        content.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return content;
}

// A failure to create or write the temporary file names it; flushing and moving give the system's text alone.
std::string save_failure(Step step, int error, const std::filesystem::path& file) {
    if (step == Step::CreateFile || step == Step::WriteFile)
        return format("{} at path \"{}\"", system_text(error), file.string());
    return system_text(error);
}

} // namespace

namespace {

// Read with every key checked before the fields are read in list order.
struct PreferencesSchema {
    static constexpr json::Reading reading(std::type_identity<Preferences>) { return {.keys_first = true}; }
    static constexpr auto shape(std::type_identity<Preferences>) {
        using json::Field;
        return json::shape(
            "struct Preferences",
            // The intervals check_interval accepts.
            Field{kAutoLock, &Preferences::auto_lock_minutes, json::Need::Optional}.as_page_type(
                "5 | 15 | 30 | 60"),
            Field{kDisconnect, &Preferences::disconnect_on_lock});
    }
};

} // namespace

Preferences Preferences::read(const json::Value& value) {
    return json::read_record<PreferencesSchema, Preferences>(value);
}

std::string Preferences::to_json() const {
    return json::record_text<PreferencesSchema>(*this);
}

json::PageRecord page_record(std::type_identity<Preferences>) {
    return json::PageRecord::of<PreferencesSchema, Preferences>();
}

void Preferences::check_interval() const {
    if (!auto_lock_minutes)
        return;
    switch (*auto_lock_minutes) {
    case 5:
    case 15:
    case 30:
    case 60:
        return;
    default:
        throw Error("Choose a supported auto-lock interval");
    }
}

Preferences Preferences::load(const std::filesystem::path& path) {
    auto content = read_bounded(path, kPreferencesFileLimit);
    if (!content)
        return Preferences{};
    if (content->size() > kPreferencesFileLimit)
        throw Error("Preferences file exceeds limit");
    Preferences prefs = read(json::parse(*content));
    prefs.check_interval();
    return prefs;
}

void Preferences::save(const std::filesystem::path& path) const {
    check_interval();
    files::replace(path, to_json(), {.system_sentence = save_failure});
}

} // namespace tolvane::app
