#pragma once

#include "tolvane/common/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// Release information and public links, read from the compiled-in configuration only.
namespace tolvane::app::release {

// The rule for every public link and update address: an absolute URL (WHATWG parsing) with scheme
// "https", a host, no user name and no password. Port, path, query and fragment are not examined.
bool secure_url(std::string_view text);

// The text handed to the URL opener for a link that passed secure_url: the link as configured, without
// the leading and trailing spaces and control characters and the tabs and line breaks the parse ignores.
std::string link_to_open(std::string_view text);

// Whether the "updater" section enables in-app updates: a non-empty "pubkey", "requireSignedVersion"
// true, and a non-empty "endpoints" array of secure URLs. Absent or malformed means no.
bool updates_configured(const json::Value* updater_section);

struct ReleaseInfo {
    std::string version;
    std::string channel;
    bool updates_enabled = false;
    std::optional<std::string> website_url;
    std::optional<std::string> feedback_url;

    // Both links always written.
    std::string to_json() const;
};
json::PageRecord page_record(std::type_identity<ReleaseInfo>);

// Built from the package version and the "tolvaneRelease" and "updater" sections (either may be null).
ReleaseInfo release_info(std::string_view version, const json::Value* release_section,
                         const json::Value* updater_section);

inline constexpr std::string_view kReleaseSection = "tolvaneRelease";
inline constexpr std::string_view kUpdaterSection = "updater";

} // namespace tolvane::app::release
