/*
 * Builds and parses SFTP packets. PacketWriter appends big-endian fields after a four-byte gap
 * that finish() fills with the length. PacketReader works the other way on a packet body, and its
 * reads pass through one bounds-checked step, apart from the one that takes whatever is left.
 * decode_reply() uses the reader to turn a body into the reply struct for its packet type, and
 * throws on truncated input or on a type that is not a reply.
 */
#include "tolvane/connection_core/sftp/wire.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

namespace tolvane::connection_core::sftp {

namespace {

// These bits tell which attribute fields follow the flags word, so writer and reader must agree on
// both bits and field order.
constexpr std::uint32_t kAttrSize = 0x00000001;
constexpr std::uint32_t kAttrUidGid = 0x00000002;
constexpr std::uint32_t kAttrPermissions = 0x00000004;
constexpr std::uint32_t kAttrTimes = 0x00000008;
constexpr std::uint32_t kAttrExtended = 0x80000000;

[[noreturn]] void malformed() {
    throw Error("Malformed SFTP packet");
}

} // namespace

std::string status_code_text(std::uint32_t code) {
    static constexpr const char* texts[] = {
        "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    // The code is the index, so the order of the texts matters: 2 gives "No such file", while 9 is
    // past the end and gives "Unknown status 9".
    if (code < std::size(texts))
        return texts[code];
    return "Unknown status " + std::to_string(code);
}

std::string decode_text(std::string_view bytes) {
    return text::lossy_utf8(bytes, text::Replacement::each_maximal_subpart);
}

// ---- PacketWriter ----

PacketWriter::PacketWriter(PacketType type) {
    out_.reserve(64);
    // Room for the length, which is not known until finish().
    out_.resize(4);
    out_.push_back(static_cast<unsigned char>(type));
}

PacketWriter& PacketWriter::u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
    // Highest byte first: 0x01020304 is appended as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        out_.push_back(static_cast<unsigned char>(v >> shift));
    return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::string(std::string_view bytes) {
    return this->bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

PacketWriter& PacketWriter::bytes(const unsigned char* data, std::size_t size) {
    u32(static_cast<std::uint32_t>(size));
    out_.insert(out_.end(), data, data + size);
    return *this;
}

// Unlike bytes(), writes no length in front.
PacketWriter& PacketWriter::raw(const unsigned char* data, std::size_t size) {
    out_.insert(out_.end(), data, data + size);
    return *this;
}

PacketWriter& PacketWriter::attributes(const Attributes& a) {
    // One bit covers both uid and gid, and another both times, so a pair with one half missing is
    // left out entirely. The fields below must follow these flags exactly, or the receiver would
    // read every later field from the wrong place.
    std::uint32_t flags = (a.size ? kAttrSize : 0) | (a.uid && a.gid ? kAttrUidGid : 0) |
                          (a.permissions ? kAttrPermissions : 0) | (a.atime && a.mtime ? kAttrTimes : 0) |
                          (a.extended.empty() ? 0 : kAttrExtended);
    u32(flags);
    if (a.size)
        u64(*a.size);
    if (flags & kAttrUidGid)
        u32(*a.uid).u32(*a.gid);
    if (a.permissions)
        u32(*a.permissions);
    if (flags & kAttrTimes)
        u32(*a.atime).u32(*a.mtime);
    if (flags & kAttrExtended) {
        u32(static_cast<std::uint32_t>(a.extended.size()));
        for (const auto& [type, data] : a.extended)
            string(type).string(data);
    }
    return *this;
}

// Callable on an rvalue alone, because it moves the buffer out and leaves the writer spent.
std::vector<unsigned char> PacketWriter::finish() && {
    // The length counts the type byte but not itself: a type and one u32 make 9 bytes in all, with
    // a length of 5.
    auto len = static_cast<std::uint32_t>(out_.size() - 4);
    for (int i = 0; i < 4; ++i)
        out_[static_cast<std::size_t>(i)] = static_cast<unsigned char>(len >> (24 - 8 * i));
    return std::move(out_);
}

// ---- PacketReader ----

std::string_view PacketReader::take(std::size_t n) {
    // Checked before the position moves, so a failed read consumes nothing. The view returned
    // points into the packet body, which must outlive it.
    if (n > remaining())
        malformed();
    auto out = body_.substr(pos_, n);
    pos_ += n;
    return out;
}

std::uint8_t PacketReader::u8() {
    return static_cast<unsigned char>(take(1)[0]);
}

std::uint32_t PacketReader::u32() {
    auto b = take(4);
    std::uint32_t v = 0;
    // Without the cast, a byte such as 0xFF could be sign-extended where char is signed, and
    // overwrite the higher bits.
    for (char c : b)
        v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

std::uint64_t PacketReader::u64() {
    // The high half is read in its own statement because C++ does not fix the order in which the
    // operands of | are evaluated.
    std::uint64_t high = u32();
    return (high << 32) | u32();
}

std::string_view PacketReader::string() {
    return take(u32());
}

std::string_view PacketReader::rest() noexcept {
    auto out = body_.substr(pos_);
    pos_ = body_.size();
    return out;
}

Attributes PacketReader::attributes() {
    Attributes a;
    std::uint32_t flags = u32();
    if (flags & kAttrSize)
        a.size = u64();
    if (flags & kAttrUidGid) {
        a.uid = u32();
        a.gid = u32();
    }
    if (flags & kAttrPermissions)
        a.permissions = u32();
    if (flags & kAttrTimes) {
        a.atime = u32();
        a.mtime = u32();
    }
    if (flags & kAttrExtended) {
        // With 20 bytes left, for example, a count of 2 passes and 3 is refused before the loop
        // starts.
        std::uint32_t count = u32();
        // Each pair needs at least its two length fields: a count beyond that cannot be honest.
        if (count > remaining() / 8)
            malformed();
        for (std::uint32_t i = 0; i < count; ++i) {
            // Two statements keep the type ahead of the data; as arguments of one call they could
            // be read in either order.
            std::string type(string());
            std::string data(string());
            a.extended.emplace_back(std::move(type), std::move(data));
        }
    }
    return a;
}

// The types accepted here must match the cases of decode_reply(), which throws for the rest.
bool is_reply_type(PacketType type) noexcept {
    switch (type) {
    case PacketType::status:
    case PacketType::handle:
    case PacketType::data:
    case PacketType::name:
    case PacketType::attrs:
    case PacketType::extended_reply:
        return true;
    default:
        return false;
    }
}

Reply decode_reply(PacketType type, PacketReader& body) {
    switch (type) {
    case PacketType::status: {
        Status s;
        s.code = static_cast<StatusCode>(body.u32());
        // Some servers end the packet after the code or the message.
        if (!body.at_end())
            s.message = decode_text(body.string());
        if (!body.at_end())
            s.language = std::string(body.string());
        return s;
    }
    case PacketType::handle:
        return Handle{std::string(body.string())};
    case PacketType::data: {
        // Copied out, since the view is tied to the packet body and the reply may live longer.
        auto bytes = body.string();
        return Data{std::vector<unsigned char>(bytes.begin(), bytes.end())};
    }
    case PacketType::name: {
        Names names;
        std::uint32_t count = body.u32();
        // Name, long name and attribute flags take at least 12 bytes per entry.
        if (count > body.remaining() / 12)
            malformed();
        // Reserved after the check, so a large count in a short packet cannot cause a large
        // allocation.
        names.entries.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            NameEntry e;
            auto filename = body.string();
            e.filename = decode_text(filename);
            // False means the decoded name holds replacement characters and no longer gives the
            // bytes the server sent.
            e.exact = text::is_valid_utf8(filename);
            e.longname = decode_text(body.string());
            e.attrs = body.attributes();
            names.entries.push_back(std::move(e));
        }
        return names;
    }
    case PacketType::attrs:
        return Attrs{body.attributes()};
    case PacketType::extended_reply: {
        // The layout depends on the request that was made, so the bytes are passed on unparsed.
        auto rest = body.rest();
        return ExtendedReply{std::vector<unsigned char>(rest.begin(), rest.end())};
    }
    default:
        throw Error("Not an SFTP reply");
    }
}

} // namespace tolvane::connection_core::sftp
