#pragma once

// The SFTP version 3 wire format (draft-ietf-secsh-filexfer-02): packet types, attributes and the typed
// replies, with the reader and writer of packet bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane::connection_core::sftp {

inline constexpr std::uint32_t kVersion = 3;

enum class PacketType : std::uint8_t {
    init = 1,
    version = 2,
    open = 3,
    close = 4,
    read = 5,
    write = 6,
    lstat = 7,
    fstat = 8,
    setstat = 9,
    fsetstat = 10,
    opendir = 11,
    readdir = 12,
    remove = 13,
    mkdir = 14,
    rmdir = 15,
    realpath = 16,
    stat = 17,
    rename = 18,
    readlink = 19,
    symlink = 20,
    status = 101,
    handle = 102,
    data = 103,
    name = 104,
    attrs = 105,
    extended = 200,
    extended_reply = 201,
};

// Status codes of version 3.
enum class StatusCode : std::uint32_t {
    ok = 0,
    eof = 1,
    no_such_file = 2,
    permission_denied = 3,
    failure = 4,
    bad_message = 5,
    no_connection = 6,
    connection_lost = 7,
    op_unsupported = 8,
};

// Flags of OPEN.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// The file-type field of the permissions and its values.
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeDirectory = 0040000;
inline constexpr std::uint32_t kTypeRegular = 0100000;
inline constexpr std::uint32_t kTypeSymlink = 0120000;

struct Attributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime;
    std::optional<std::uint32_t> mtime;
    std::vector<std::pair<std::string, std::string>> extended;

    // Judged by the whole type field, so a socket or a block device is neither a directory nor a file.
    bool is_directory() const noexcept { return permissions && (*permissions & kTypeMask) == kTypeDirectory; }
    bool is_regular() const noexcept { return permissions && (*permissions & kTypeMask) == kTypeRegular; }
    bool is_symlink() const noexcept { return permissions && (*permissions & kTypeMask) == kTypeSymlink; }

    bool operator==(const Attributes&) const = default;
};

struct NameEntry {
    std::string filename; // decoded as UTF-8, invalid sequences replaced by U+FFFD
    std::string longname; // likewise
    Attributes attrs;
    bool exact = true; // false when `filename` needed a replacement: it then names another path
};

struct Status {
    StatusCode code = StatusCode::ok;
    std::string message; // decoded as UTF-8, invalid sequences replaced by U+FFFD
    std::string language;
};
struct Handle {
    std::string bytes; // opaque
};
struct Data {
    std::vector<unsigned char> bytes;
};
struct Names {
    std::vector<NameEntry> entries;
};
struct Attrs {
    Attributes attrs;
};
struct ExtendedReply {
    std::vector<unsigned char> bytes; // everything after the request id
};

// A typed reply to one request.
using Reply = std::variant<Status, Handle, Data, Names, Attrs, ExtendedReply>;

// The text of a status code as users see it ("No such file", ...).
std::string status_code_text(std::uint32_t code);

// `bytes` as UTF-8, each ill-formed sequence (its maximal well-formed prefix) replaced by one U+FFFD.
std::string decode_text(std::string_view bytes);

// Builds a packet: length, type, (request id,) fields.
class PacketWriter {
public:
    explicit PacketWriter(PacketType type);
    PacketWriter& u8(std::uint8_t v);
    PacketWriter& u32(std::uint32_t v);
    PacketWriter& u64(std::uint64_t v);
    PacketWriter& string(std::string_view bytes);
    PacketWriter& bytes(const unsigned char* data, std::size_t size); // as an SFTP string
    PacketWriter& raw(const unsigned char* data, std::size_t size);   // as they are
    PacketWriter& attributes(const Attributes& attrs);
    // The finished packet with its length in front.
    std::vector<unsigned char> finish() &&;

private:
    std::vector<unsigned char> out_;
};

// Reads the fields of one packet body; every read past the end throws Error("Malformed SFTP packet").
class PacketReader {
public:
    explicit PacketReader(std::string_view body)
        : body_(body) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::string_view string();
    Attributes attributes();
    bool at_end() const noexcept { return pos_ == body_.size(); }
    std::size_t remaining() const noexcept { return body_.size() - pos_; }
    std::string_view rest() noexcept;

private:
    std::string_view take(std::size_t n);
    std::string_view body_;
    std::size_t pos_ = 0;
};

// STATUS, HANDLE, DATA, NAME, ATTRS and EXTENDED_REPLY.
bool is_reply_type(PacketType type) noexcept;

// Decodes the body of a reply (one of the reply types) after its request id. Throws Error with the detail
// of what is malformed.
Reply decode_reply(PacketType type, PacketReader& body);

} // namespace tolvane::connection_core::sftp
