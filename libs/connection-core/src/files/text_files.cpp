/*
 * Turns the bytes of a remote file into editor text, and supplies the attribute tests, revision
 * checks and staging names that go with it. `regular_text_attrs` judges a file by what the server
 * reports about it, `decode_text` by the bytes themselves.
 */
#include "tolvane/connection_core/files/text_files.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/connection_core/files/text_rules.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tolvane::connection_core::files {

std::string to_json(const TextFile& file) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("path").string(file.path).key("text").string(file.text);
    w.key("revision").string(file.revision).end_object();
    return out;
}

std::string decode_text(std::string_view bytes) {
    // Comes before `validate_text`, so ill-formed bytes are reported as bad UTF-8 whatever else is
    // wrong with them.
    if (!text::is_valid_utf8(bytes))
        throw Error("File is not valid UTF-8 text");
    validate_text(bytes);
    return std::string(bytes);
}

void regular_text_attrs(const sftp::Attributes& attrs) {
    if (!attrs.is_regular() || attrs.is_symlink())
        throw Error("Text editing requires a regular file; symlinks are not supported");
    // An unreported size is refused like one over the limit, since nothing would bound the read;
    // exactly 1,048,576 bytes pass.
    if (!attrs.size || *attrs.size > kMaxText)
        throw Error("Text editor limit is 1 MiB");
}

bool same_text_attrs(const sftp::Attributes& a, const sftp::Attributes& b) noexcept {
    return a.size == b.size && a.uid == b.uid && a.gid == b.gid && a.permissions == b.permissions &&
           a.mtime == b.mtime;
}

RevisionAttributes revision_attributes(const sftp::Attributes& attrs) noexcept {
    // Matched to the fields by position: owner, group and mode share one type, so a swap would
    // compile and change the revisions.
    return {attrs.size, attrs.uid, attrs.gid, attrs.permissions, attrs.mtime};
}

void check_revision_form(std::string_view revision) {
    auto hex_digit = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (revision.size() != 64)
        throw Error("Invalid file revision");
    for (char c : revision)
        if (!hex_digit(c))
            throw Error("Invalid file revision");
}

std::string nanos_decimal(WallClock moment) {
    if (moment.seconds == 0)
        return std::to_string(moment.nanos);
    auto fraction = std::to_string(moment.nanos);
    return std::to_string(moment.seconds) + std::string(9 - fraction.size(), '0') + fraction;
}

std::string staging_name(std::string_view parent, std::uint64_t pid, WallClock moment,
                         std::uint64_t counter) {
    // Parent "/srv", process 42, 3 s and 7 ns and counter 0 give
    // "/srv/.ssh-client-edit-42-3000000007-0".
    std::string out(parent);
    out += "/.ssh-client-edit-";
    out += std::to_string(pid);
    out += '-';
    out += nanos_decimal(moment);
    out += '-';
    out += std::to_string(counter);
    return out;
}

WallClock wall_clock() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        throw Error(std::strerror(errno));
    // Refused because the conversion to unsigned below would turn a negative count into a huge
    // one.
    if (now.tv_sec < 0)
        throw Error("System clock is set before the Unix epoch");
    return {static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

} // namespace tolvane::connection_core::files
