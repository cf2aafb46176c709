#pragma once

#include <filesystem>
#include <string>
#include <vector>

// How the web process is kept apart from the user's files: the web view's own store (its local storage,
// caches) readable by the user alone.
namespace tolvane::shell {

// Makes `dir` owner-only: created with its missing ancestors (each 0700, whatever the umask) when it is
// missing; otherwise the folder and everything below it lose their group and other permissions. Links
// are never followed. Best effort: what cannot be changed stays as it is.
void make_owner_only(const std::filesystem::path& dir);

} // namespace tolvane::shell
