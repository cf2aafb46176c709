/*
 * Saves a vault's recovery key as a text file in two stages. The command first waits for the user
 * to pick a destination, with the vault mutex free, so an open dialog holds up no other vault
 * work. One blocking job then takes over the mutex, proves that the key opens the current vault,
 * and only after that writes the file.
 */
#include "tolvane/app/vault/recovery_export.hpp"

#include "bodies.hpp"
#include "tolvane/app/core/save_target.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/vault/crypto.hpp"
#include "tolvane/vault/storage_files.hpp"

namespace tolvane::app::recovery_export {

namespace files = vault::storage::files;
namespace fs = std::filesystem;

namespace {

DialogRequest destination_request() {
    return DialogRequest{.title = "Save recovery key",
                         .file_name = "brindmark-recovery-key.txt",
                         .filters = {{"Text file", {"txt"}}},
                         .listed_as_recent = false};
}

} // namespace

bool has_txt_extension(const fs::path& path) {
    // extension() is empty for a name that only starts with a dot (".txt"), which is no extension.
    const std::string extension = path.extension().string();
    // Four counts the dot, so ".text" and a name without an extension both stop here, before the
    // loop indexes the string.
    if (extension.size() != 4)
        return false;
    // Setting bit 0x20 folds ASCII capitals: 'T' (0x54) becomes 't' (0x74).
    for (std::size_t i = 0; i < 3; ++i)
        if ((extension[i + 1] | 0x20) != "txt"[i])
            return false;
    return true;
}

Awaitable<std::optional<fs::path>> choose_destination(AppHandle& app,
                                                      async::Runtime::blocking_executor_type pool) {
    return save_target::choose(app, pool, destination_request());
}

void validate_key(std::string_view key) {
    constexpr auto npos = std::string_view::npos;
    const std::size_t first = key.find(':');
    const std::size_t second = first == npos ? npos : key.find(':', first + 1);
    // Exactly two colons may occur. A key without any leaves both positions at npos and is refused
    // here, before they are used as offsets below. A well-formed key is 11 + 1 + 32 + 1 + 64 = 109
    // bytes.
    if (second == npos || key.find(':', second + 1) != npos)
        throw Error("Invalid recovery key");
    const std::string_view tag = key.substr(0, first);
    const std::string_view id = key.substr(first + 1, second - first - 1);
    const std::string_view secret = key.substr(second + 1);
    if (tag != "recovery-v1" || id.size() != 32 || !hex::is_lower_hex(id) || secret.size() != 64 ||
        !hex::is_lower_hex(secret))
        throw Error("Invalid recovery key");
}

// Checks the key and the path again itself, whatever the dialog returned, and does so before the
// target is replaced.
void save(const fs::path& path, std::string_view key) {
    validate_key(key);
    if (!path.is_absolute() || !has_txt_extension(path))
        throw Error("Choose a .txt file for your recovery key");
    save_target::refuse_non_regular(path);
    if (path.parent_path().empty())
        throw Error("Choose a folder for your recovery key");
    files::replace(path, key,
                   {.create_context = "Could not create the recovery-key file; choose a writable folder"});
}

} // namespace tolvane::app::recovery_export

namespace tolvane::app {

namespace {

Awaitable<void> export_key(Bridge self, SecretString key, std::filesystem::path path) {
    auto held = co_await self.guard();
    // The job owns the guard, key and path, so the vault can be neither locked nor edited between
    // the check and the write.
    auto job = [held = std::move(held), key = std::move(key), path = std::move(path)]() mutable {
        // A lock may have happened while the dialog was open or while this waited for the mutex.
        if (!held.is_open())
            throw Error("Unlock your vault before saving its recovery key");
        const std::string bytes = held.open().store().backup();
        // Kept until the file is written, then released with its keys and payload wiped.
        auto opened = with_context("This recovery key does not unlock the current vault",
                                   [&] { return vault::crypto::open_recovery(bytes, key.view()); });
        // Reached only when the key opened the vault; a wrong key throws above and leaves the
        // target untouched.
        recovery_export::save(path, key.view());
    };
    co_await async::run_blocking(self.blocking_pool(), std::move(job));
}

} // namespace

Awaitable<void> Bridge::export_recovery_key(SecretString key, std::filesystem::path path) const {
    return export_key(*this, std::move(key), std::move(path));
}

Awaitable<std::optional<std::string>> bodies::vault_save_recovery_key(const Context& context,
                                                                      SecretString key) {
    Bridge bridge = *context.bridge;
    auto choosing = recovery_export::choose_destination(*context.app, bridge.blocking_pool());
    std::optional<std::filesystem::path> chosen = co_await std::move(choosing);
    // Cancelling is a normal outcome: nothing is written and the reply is empty.
    if (!chosen)
        co_return std::nullopt;
    // The shell's dialogs offer local files only; an empty answer is the one sign of anything else.
    if (chosen->empty())
        throw Error("Choose a local file location for the recovery key");
    auto saving = bridge.export_recovery_key(SecretString(key.view()), *chosen);
    co_await std::move(saving);
    // Bytes that are not valid UTF-8 are replaced, so the reply may differ from the real path.
    co_return text::lossy_utf8(chosen->native(), text::Replacement::each_byte);
}

} // namespace tolvane::app
