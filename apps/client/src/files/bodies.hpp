/*
 * Declares the coroutines behind the remote file commands. A table row reads the JSON arguments
 * into a tuple and moves them into the parameters after the context, matched by position, so
 * swapping two strings here still compiles but mixes up their values. Those parameters are taken
 * by value because a body suspends while it still needs them; the context is a reference and must
 * outlive the call. The return type decides the reply and the type the page sees.
 */
#pragma once

// The command bodies of the remote files area that the table wires up; each returns its reply or throws
// tolvane::Error.

#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/files/file_transfers.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/connection_core/files/listing.hpp"
#include "tolvane/connection_core/files/text_file.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::app::bodies {

// Remote files (file_commands.cpp)
Awaitable<connection_core::files::Listing> file_list(const Context& context, std::string id,
                                                     std::string path);
Awaitable<std::string> file_realpath(const Context& context, std::string id, std::string path);
Awaitable<connection_core::files::TextFile> file_read_text(const Context& context, std::string id,
                                                           std::string path);
Awaitable<connection_core::files::TextFile> file_save_text(const Context& context, std::string id,
                                                           std::string path, std::string text,
                                                           std::string revision);
// A missing or null password argument arrives as nullopt.
Awaitable<connection_core::files::TextFile> file_save_text_admin(const Context& context, std::string id,
                                                                 std::string path, std::string text,
                                                                 std::string revision,
                                                                 std::optional<SecretString> password);
Awaitable<void> file_create(const Context& context, std::string id, std::string path);
Awaitable<void> file_mkdir(const Context& context, std::string id, std::string path);
Awaitable<void> file_rename(const Context& context, std::string id, std::string from, std::string to);
Awaitable<void> file_remove(const Context& context, std::string id, std::string path, bool directory);
Awaitable<void> file_duplicate(const Context& context, std::string id, std::string from, std::string to);
// RawBytes makes the reply raw bytes instead of JSON.
Awaitable<RawBytes> file_download(const Context& context, std::string id, std::string path);
Awaitable<void> file_upload(const Context& context, std::string id, std::string path,
                            std::vector<unsigned char> bytes);
// Here and in file_upload_pick, nullopt means the user cancelled the dialog, which is not an
// error.
Awaitable<std::optional<file_transfers::TransferSummary>>
file_download_save(const Context& context, std::string id, std::string path);
Awaitable<std::optional<file_transfers::TransferSummary>>
file_upload_pick(const Context& context, std::string id, std::string directory);

} // namespace tolvane::app::bodies
