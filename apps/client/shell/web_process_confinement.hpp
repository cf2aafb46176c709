#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// How the web process is kept apart from the user's files: WebKit's bubblewrap sandbox where this machine
// lets it start, and the web view's own store (its local storage, caches) readable by the user alone.
namespace tolvane::shell {

// The bubblewrap command that tells whether the sandbox can start here: the namespaces WebKit's web
// process is started in (user, pid, network, IPC, UTS), running `true` inside them.
std::vector<std::string> sandbox_probe_command(const std::string& bwrap);

// Starts the probe in the background, so that bubblewrap makes its namespaces while the toolkit and the
// window come up; `sandbox_can_start` then takes its answer. Main thread only.
void start_sandbox_probe();

// The probe's answer, waited for (the probe runs now if none was started): true when bubblewrap is
// installed and the namespaces could be made. Main thread only.
bool sandbox_can_start();

// WebKit binds the user's cache folder (GLib's, from XDG_CACHE_HOME) into the web process's sandbox,
// writable: other programs' caches, the SSH library's build cache among them, would be open to a
// compromised web process. The application therefore takes a cache folder of its own,
// "<the user's cache folder>/tolvane-ssh/app", made owner-only, and points XDG_CACHE_HOME at it for itself
// and the processes WebKit starts. Called first thing, before GLib reads the variable. Throws Error with
// one sentence when the folder is refused (prepare_own_cache_folder).
void use_own_cache_folder();

// The application's cache folder below the user's cache folder `base`, checked as the data folder is (not
// a link, the user's own, no folder above it that another account can change) and made owner-only
// (make_owner_only). Throws Error with one sentence naming the folder when it is refused.
std::filesystem::path prepare_own_cache_folder(const std::filesystem::path& base);

// The user's own XDG_CACHE_HOME as it was before use_own_cache_folder (none when it was not set), for the
// programs the application launches on the user's behalf.
const std::optional<std::string>& user_cache_home();

// The one sentence the application says when it runs the page without the sandbox.
extern const char* const kNoSandboxSentence;

// Makes `dir` owner-only: created with its missing ancestors (each 0700, whatever the umask) when it is
// missing; otherwise the folder and everything below it lose their group and other permissions. Links
// are never followed. Best effort: what cannot be changed stays as it is.
void make_owner_only(const std::filesystem::path& dir);

} // namespace tolvane::shell
