// An SFTP reply body after its request id, decoded as the reply type the first byte chooses. Malformed
// bodies refuse; texts come out as UTF-8; a name list holds no more entries than its bytes could carry;
// attributes write back to bytes that decode to the same attributes.
#include "fuzz_support.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/connection_core/sftp/wire.hpp"

#include <variant>

namespace sftp = tolvane::connection_core::sftp;
using tolvane::text::is_valid_utf8;

namespace {

constexpr sftp::PacketType kReplyTypes[] = {sftp::PacketType::status, sftp::PacketType::handle,
                                            sftp::PacketType::data,   sftp::PacketType::name,
                                            sftp::PacketType::attrs,  sftp::PacketType::extended_reply};

void check_attributes(const sftp::Attributes& attrs) {
    sftp::PacketWriter writer(sftp::PacketType::attrs);
    writer.attributes(attrs);
    const auto packet = std::move(writer).finish();
    const std::string_view fields(reinterpret_cast<const char*>(packet.data()) + 5, packet.size() - 5);
    sftp::PacketReader reader(fields);
    fuzz::require(reader.attributes() == attrs && reader.at_end());
}

void check(const sftp::Reply& reply, std::size_t body_size) {
    if (const auto* status = std::get_if<sftp::Status>(&reply)) {
        fuzz::require(is_valid_utf8(status->message));
        sftp::status_code_text(static_cast<std::uint32_t>(status->code));
    } else if (const auto* names = std::get_if<sftp::Names>(&reply)) {
        fuzz::require(names->entries.size() <= body_size / 12);
        for (const auto& entry : names->entries) {
            fuzz::require(is_valid_utf8(entry.filename) && is_valid_utf8(entry.longname));
            check_attributes(entry.attrs);
        }
    } else if (const auto* attrs = std::get_if<sftp::Attrs>(&reply)) {
        check_attributes(attrs->attrs);
    } else if (const auto* bytes = std::get_if<sftp::Data>(&reply)) {
        fuzz::require(bytes->bytes.size() + 4 <= body_size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto choice = fuzz::choose(fuzz::text(data, size), std::size(kReplyTypes));
    if (!choice)
        return 0;
    sftp::PacketReader body(choice->rest);
    auto reply = fuzz::accepted([&] { return sftp::decode_reply(kReplyTypes[choice->index], body); });
    if (reply)
        check(*reply, choice->rest.size());
    return 0;
}
