#pragma once

// The command bodies of the remote files area that the table wires up; each returns its reply or throws
// tolvane::Error.

#include "tolvane/app/core/commands.hpp"
#include "tolvane/common/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::app::bodies {

// Remote files (file_commands.cpp)
Awaitable<Outcome> file_list(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_realpath(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_read_text(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_save_text(const Context& context, std::string id, std::string path, std::string text,
                                  std::string revision);
Awaitable<Outcome> file_save_text_admin(const Context& context, std::string id, std::string path,
                                        std::string text, std::string revision,
                                        std::optional<SecretString> password);
Awaitable<Outcome> file_create(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_mkdir(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_rename(const Context& context, std::string id, std::string from, std::string to);
Awaitable<Outcome> file_remove(const Context& context, std::string id, std::string path, bool directory);
Awaitable<Outcome> file_duplicate(const Context& context, std::string id, std::string from, std::string to);
Awaitable<Outcome> file_download(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_upload(const Context& context, std::string id, std::string path,
                               std::vector<unsigned char> bytes);
Awaitable<Outcome> file_download_save(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_upload_pick(const Context& context, std::string id, std::string directory);

} // namespace tolvane::app::bodies
