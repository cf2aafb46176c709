#pragma once

#include "tolvane/connection_core/sftp/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::connection_core::files {

// The attributes of a file that name its state in a text revision, each present only when the server
// reported it. `permissions` is the full mode, file-type bits included; `modified` is in whole seconds.
struct RevisionAttributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> modified;
};

// "Some(5):Some(0):Some(0):Some(33188):Some(7)", "None" for an absent value. The administrator save's
// script writes the same text on the server, so this form is a wire format: keep it byte for byte.
std::string revision_summary(const RevisionAttributes& attributes);

// SHA-256, as 64 lowercase hexadecimal digits, of the path's byte length (64-bit big-endian), the path, the
// content and the summary. The editor, the SFTP save and the server-side script must agree on it exactly.
std::string text_revision(std::string_view path, std::string_view content,
                          const RevisionAttributes& attributes);

// The attributes of an SFTP reply that enter the revision.
RevisionAttributes revision_attributes(const sftp::Attributes& attrs) noexcept;

// 64 hexadecimal digits of either case ("Invalid file revision").
void check_revision_form(std::string_view revision);

// The revision a save gives for a file that no longer exists (deleted on the server while open): the save
// creates the file again at its path, and is refused when anything is there by then.
inline constexpr std::string_view kAbsentRevision =
    "0000000000000000000000000000000000000000000000000000000000000000";

} // namespace tolvane::connection_core::files
