#pragma once

#include "tolvane/connection_core/files/revision.hpp"
#include "tolvane/connection_core/sftp/wire.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::connection_core::files {

// A remote text file as the editor holds it: its canonical path, its whole text and the revision that
// names the state it was read in.
struct TextFile {
    std::string path;
    std::string text;
    std::string revision;
};

// {"path","text","revision"} in this order.
std::string to_json(const TextFile& file);

// The bytes as text, unchanged: valid UTF-8 ("File is not valid UTF-8 text") that passes `validate_text`.
std::string decode_text(std::string_view bytes);

// A regular file, not a link ("Text editing requires a regular file; symlinks are not supported"), with a
// size of at most 1 MiB ("Text editor limit is 1 MiB").
void regular_text_attrs(const sftp::Attributes& attrs);

// Size, owner, group, mode and modification time each absent on both sides or equal; the access time
// plays no part.
bool same_text_attrs(const sftp::Attributes& a, const sftp::Attributes& b) noexcept;

RevisionAttributes revision_attributes(const sftp::Attributes& attrs) noexcept;

// 64 hexadecimal digits of either case ("Invalid file revision").
void check_revision_form(std::string_view revision);

// The hidden staging file beside a target in `parent` (the target's path up to its last "/", empty for a
// file directly under the root): parent + "/.ssh-client-edit-" + pid + "-" + nanos + "-" + counter.
// A moment as whole seconds and nanoseconds since the Unix epoch; written as one decimal count of
// nanoseconds, which never overflows.
struct WallClock {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
};
std::string nanos_decimal(WallClock moment);

std::string staging_name(std::string_view parent, std::uint64_t pid, WallClock moment, std::uint64_t counter);

// Now; a clock set before the epoch fails.
WallClock wall_clock();

} // namespace tolvane::connection_core::files
