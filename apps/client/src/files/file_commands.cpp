// The remote file commands: listing, text files, file management and transfers. Each looks the tab's
// session up, takes its SFTP access and runs one operation of the remote files library.

#include "tolvane/app/files/file_commands.hpp"

#include "bodies.hpp"
#include "tolvane/app/files/file_transfers.hpp"
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/connection_core/admin_save/admin_save.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"

namespace tolvane::app {

namespace files = connection_core::files;
namespace admin_save = connection_core::admin_save;
namespace fs = std::filesystem;
using SessionPtr = std::shared_ptr<session::Session>;

// Looks the tab up again and compares the session by pointer, not by id: a tab that reconnected
// under the same id holds another object and is refused, even if it reaches the same server. The
// transfers call this after each long wait, so that a file never moves between the user's choice
// and a different connection. `captured` is a reference, so the caller must keep its pointer until
// this has finished.
Awaitable<void> commands::recheck_transfer_session(Connections& connections, std::string id,
                                                   const SessionPtr& captured) {
    auto looking = connections.get(std::move(id));
    auto current = co_await std::move(looking);
    if (current != captured || current->is_closed())
        throw Error("The session changed or closed. Connect again before transferring files.");
}

namespace bodies {

namespace {

// 2,097,152 bytes: an upload of exactly that size passes, one byte more is refused.
constexpr std::size_t kPreviewUploadLimit = 2 * 1024 * 1024;
constexpr std::string_view kHiddenInResolvedFolder =
    "Server returned a folder path with control or format characters";

// The folder a path resolved to is shown as the panel's path: a line feed, an escape or a bidi override
// in it would show another path than the server named. The rule of a shown directory (absolute, no
// control characters, no "." or "..") and no character the interface would have to mark.
void refuse_hidden_characters(const std::string& resolved) {
    // The path is compared with its marked form; any difference means that a character would have
    // needed marking. The path is refused rather than cleaned, since a changed path would no
    // longer name the server's folder.
    if (!files::valid_directory_path(resolved) || text::marked(resolved) != resolved)
        throw Error(std::string(kHiddenInResolvedFolder));
}

// The SFTP access of the tab's session.
Awaitable<std::shared_ptr<files::RemoteFiles>> remote_files(const Context& context, std::string id) {
    // A copy of the shared pointer, so the connections stay alive while this coroutine is
    // suspended.
    auto connections = context.connections;
    auto looking = connections->get(std::move(id));
    auto session = co_await std::move(looking);
    auto opening = files::session_files(std::move(session));
    co_return co_await std::move(opening);
}

// The local path picked in a native dialog, nullopt when the user cancelled. A dialog that could not be
// shown, or a pick that is no absolute path, is refused with the caller's sentence.
template <class Choose>
Awaitable<std::optional<fs::path>> picked(Choose choose, const char* no_dialog, const char* not_absolute) {
    // Stays empty on a cancel, which the path test below skips and the caller receives as nullopt.
    std::optional<fs::path> chosen;
    bool dialog_failed = false;
    try {
        auto choosing = choose();
        chosen = co_await std::move(choosing);
    } catch (const std::exception&) {
        // Only noted here; the refusal is thrown after the handler with the caller's sentence, and
        // the original cause is dropped.
        dialog_failed = true;
    }
    if (dialog_failed)
        throw Error(no_dialog);
    // A relative pick such as "notes.txt" would depend on the process's working folder;
    // "/home/me/notes.txt" passes.
    if (chosen && (chosen->empty() || !chosen->is_absolute()))
        throw Error(not_absolute);
    co_return chosen;
}

// The access of a session already in hand. The transfers use it after a recheck, because a second
// lookup by id could give a newer session than the one just compared.
Awaitable<std::shared_ptr<files::RemoteFiles>> remote_files_of(SessionPtr session) {
    auto opening = files::session_files(std::move(session));
    co_return co_await std::move(opening);
}

} // namespace

Awaitable<connection_core::files::Listing> file_list(const Context& context, std::string id,
                                                     std::string path) {
    // The simple bodies below share this shape: the id is spent on the lookup, while the path
    // waits in the coroutine's frame until the access is ready.
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    auto listing = remote->list(std::move(path));
    co_return co_await std::move(listing);
}

Awaitable<std::string> file_realpath(const Context& context, std::string id, std::string path) {
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    auto resolving = remote->realpath(std::move(path));
    auto resolved = co_await std::move(resolving);
    // Checked on the server's answer, not on the path asked for: a harmless request can resolve to
    // a folder whose name hides characters.
    refuse_hidden_characters(resolved);
    co_return resolved;
}

Awaitable<connection_core::files::TextFile> file_read_text(const Context& context, std::string id,
                                                           std::string path) {
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    auto reading = remote->read_text(std::move(path));
    co_return co_await std::move(reading);
}

Awaitable<connection_core::files::TextFile> file_save_text(const Context& context, std::string id,
                                                           std::string path, std::string text,
                                                           std::string revision) {
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    auto saving = remote->save_text(std::move(path), std::move(text), std::move(revision));
    co_return co_await std::move(saving);
}

// The password is wiped whichever way this ends: the request owns it, and the save wipes the request.
Awaitable<connection_core::files::TextFile> file_save_text_admin(const Context& context, std::string id,
                                                                 std::string path, std::string text,
                                                                 std::string revision,
                                                                 std::optional<SecretString> password) {
    // The path and text are copied because the reply below returns them; the revision and password
    // are not needed again and are moved.
    admin_save::SaveRequest request{path, text, std::move(revision), std::move(password)};
    auto connections = context.connections;
    auto looking = connections->get(std::move(id));
    auto session = co_await std::move(looking);
    auto saving = admin_save::save_text_as_administrator(std::move(session), std::move(request));
    auto new_revision = co_await std::move(saving);
    // The reply is put together from the text that was sent and the revision the save returned;
    // the file is not read back.
    co_return files::TextFile{std::move(path), std::move(text), std::move(new_revision)};
}

Awaitable<void> file_create(const Context& context, std::string id, std::string path) {
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    // An empty byte list, so the new file starts with no content.
    auto creating = remote->upload_new(std::move(path), {});
    co_await std::move(creating);
}

Awaitable<void> file_mkdir(const Context& context, std::string id, std::string path) {
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    auto making = remote->mkdir(std::move(path));
    co_await std::move(making);
}

Awaitable<void> file_rename(const Context& context, std::string id, std::string from, std::string to) {
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    auto renaming = remote->rename(std::move(from), std::move(to));
    co_await std::move(renaming);
}

Awaitable<void> file_remove(const Context& context, std::string id, std::string path, bool directory) {
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    // The caller says whether the path is a folder; this body passes the flag on without checking
    // it.
    auto removing = remote->remove(std::move(path), directory);
    co_await std::move(removing);
}

Awaitable<void> file_duplicate(const Context& context, std::string id, std::string from, std::string to) {
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    auto copying = remote->duplicate(std::move(from), std::move(to));
    co_await std::move(copying);
}

Awaitable<RawBytes> file_download(const Context& context, std::string id, std::string path) {
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    auto downloading = remote->download(std::move(path));
    // Awaited on its own line: g++ 12 mishandles an awaited value inside a braced initializer.
    auto bytes = co_await std::move(downloading);
    co_return RawBytes{std::move(bytes)};
}

// The size is checked before anything else, so an oversized preview upload is refused even for a tab
// that does not exist.
Awaitable<void> file_upload(const Context& context, std::string id, std::string path,
                            std::vector<unsigned char> bytes) {
    if (bytes.size() > kPreviewUploadLimit)
        throw Error("Preview uploads are limited to 2 MiB");
    auto access = remote_files(context, std::move(id));
    auto remote = co_await std::move(access);
    auto uploading = remote->upload_new(std::move(path), std::move(bytes));
    co_await std::move(uploading);
}

// Saves a remote file to a local path the user picks. The session is captured once and rechecked
// before the dialog, after it, and again once the bytes have arrived, so nothing reaches the final
// save from a session that was replaced or closed meanwhile.
Awaitable<std::optional<file_transfers::TransferSummary>>
file_download_save(const Context& context, std::string id, std::string path) {
    auto connections = context.connections;
    auto pool = context.bridge->blocking_pool();
    // The id is copied, not moved: every recheck needs it again.
    auto looking = connections->get(id);
    SessionPtr captured = co_await std::move(looking);
    auto recheck0 = commands::recheck_transfer_session(*connections, id, captured);
    co_await std::move(recheck0);
    // Serves twice, as the name given to the dialog and as the name in the summary.
    std::string name = file_transfers::remote_name(path);

    // The lambda refers to locals of this frame and to the context, so both must live until the
    // dialog is answered. They do as long as this coroutine awaits it here.
    auto choosing = picked([&] { return file_transfers::choose_download(*context.app, pool, name); },
                           "The Save dialog could not be opened", "Choose a local location for the download");
    std::optional<fs::path> chosen = co_await std::move(choosing);
    if (!chosen)
        co_return std::nullopt;

    // The dialog can stay open for any length of time, and the tab may have reconnected or closed
    // behind it.
    auto recheck1 = commands::recheck_transfer_session(*connections, id, captured);
    co_await std::move(recheck1);
    auto access = remote_files_of(captured);
    auto remote = co_await std::move(access);
    // The file is written out while it arrives, so that its flush at the end is short.
    auto begin_job = [target = *chosen, pool] {
        return file_transfers::StreamedSave::begin(target, pool);
    };
    // Starting the streamed save touches the local disk, so it runs on the blocking pool. The job
    // holds its own copy of the target, because the final save still needs `chosen`.
    auto starting = async::run_blocking(pool, std::move(begin_job));
    std::shared_ptr<file_transfers::StreamedSave> streamed = co_await std::move(starting);
    // Without a streamed save the sink stays empty, and the final save works from the downloaded
    // bytes with a null stream.
    files::ContentSink sink;
    if (streamed)
        sink = streamed->sink();
    auto downloading = remote->download(path, std::move(sink));
    auto bytes = co_await std::move(downloading);
    // Must come before the final save: a download that outlived its session fails here.
    auto recheck2 = commands::recheck_transfer_session(*connections, id, captured);
    co_await std::move(recheck2);

    // Read before the bytes are moved into the job; afterwards the vector's size would no longer
    // be the file's.
    const std::uint64_t size = bytes.size();
    // The job owns the target, the bytes and a share of the streamed save, so all three last until
    // the blocking thread is done.
    auto job = [target = std::move(*chosen), data = std::move(bytes), streamed] {
        file_transfers::save_download(target, data, streamed.get());
    };
    auto saving = async::run_blocking(pool, std::move(job));
    co_await std::move(saving);
    co_return file_transfers::TransferSummary{std::move(name), std::move(path), size};
}

// Uploads a local file the user picks into `directory`. The order matters: recheck, dialog,
// recheck, local read, recheck, and only then is the remote side opened and written.
Awaitable<std::optional<file_transfers::TransferSummary>>
file_upload_pick(const Context& context, std::string id, std::string directory) {
    auto connections = context.connections;
    auto pool = context.bridge->blocking_pool();
    auto looking = connections->get(id);
    SessionPtr captured = co_await std::move(looking);
    auto recheck3 = commands::recheck_transfer_session(*connections, id, captured);
    co_await std::move(recheck3);

    auto choosing = picked([&] { return file_transfers::choose_upload(*context.app, pool); },
                           "The file chooser could not be opened", "Choose a local file to upload");
    std::optional<fs::path> chosen = co_await std::move(choosing);
    if (!chosen)
        co_return std::nullopt;

    auto recheck4 = commands::recheck_transfer_session(*connections, id, captured);
    co_await std::move(recheck4);
    // Derived while `chosen` still holds the path; the next step moves it into the read job.
    auto [name, remote_path] = file_transfers::upload_target(directory, *chosen);
    auto job = [local = std::move(*chosen)] {
        return file_transfers::read_upload(local);
    };
    auto reading = async::run_blocking(pool, std::move(job));
    auto bytes = co_await std::move(reading);
    // Reading a large or slow local file takes time too, so the session is compared once more
    // before anything is sent.
    auto recheck5 = commands::recheck_transfer_session(*connections, id, captured);
    co_await std::move(recheck5);

    const std::uint64_t size = bytes.size();
    auto access = remote_files_of(captured);
    auto remote = co_await std::move(access);
    // The remote path is copied because the summary returns it; the bytes are moved, their size
    // having been taken above.
    auto uploading = remote->upload_new(remote_path, std::move(bytes));
    co_await std::move(uploading);
    co_return file_transfers::TransferSummary{std::move(name), std::move(remote_path), size};
}

} // namespace bodies
} // namespace tolvane::app
