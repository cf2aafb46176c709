// What a save channel returns, as pieces on standard output and standard error: each piece is one byte
// (bit 0: the stream, the other bits: the length) followed by its bytes. The streams stay within their cap,
// the prompts are counted at line starts, and the result is read only from a line with this save's marker.
#include "fuzz_support.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/connection_core/admin_save/admin_save.hpp"

#include <algorithm>
#include <span>

namespace admin_save = tolvane::connection_core::admin_save;

namespace {

constexpr std::string_view kMarker = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kInvalid = "Invalid administrator save response";
constexpr std::string_view kNotConfirmed = "Administrator save was not confirmed.";

struct Seen {
    std::string out, err;
};

// Feeds every piece; stops at the first refusal, which must leave the streams as they were.
Seen feed(admin_save::Protocol& protocol, std::string_view input) {
    Seen seen;
    while (!input.empty()) {
        const auto head = static_cast<unsigned char>(input[0]);
        const auto stream = (head & 1) ? admin_save::Stream::error : admin_save::Stream::output;
        const auto piece = input.substr(1, head >> 1);
        input.remove_prefix(1 + piece.size());
        std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(piece.data()),
                                             piece.size());
        auto& kept = stream == admin_save::Stream::error ? seen.err : seen.out;
        if (fuzz::refusal([&] { protocol.append(stream, bytes); })) {
            fuzz::require(kept.size() + piece.size() > admin_save::kMaxStreamBytes);
            break;
        }
        kept.append(piece);
    }
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    admin_save::Protocol protocol{std::string(kMarker)};
    const Seen seen = feed(protocol, fuzz::text(data, size));

    if (protocol.ready())
        fuzz::require(seen.out.find(protocol.ready_line()) != std::string::npos);
    const auto lines = static_cast<unsigned>(std::count(seen.err.begin(), seen.err.end(), '\n')) + 1;
    fuzz::require(protocol.prompt_count() <= lines);
    if (protocol.prompt_count() > 0)
        fuzz::require(seen.err.find(protocol.password_prompt()) != std::string::npos);

    const bool has_prefix = seen.out.find(protocol.result_prefix()) != std::string::npos;
    if (const auto refused = fuzz::refusal([&] { protocol.response(); })) {
        // Only a result line can be unreadable; without one the save is unconfirmed.
        fuzz::require(*refused == kInvalid ? has_prefix : refused->starts_with(kNotConfirmed));
        return 0;
    }
    const admin_save::Response response = protocol.response();
    fuzz::require(has_prefix);
    fuzz::require(!response.revision || tolvane::text::is_valid_utf8(*response.revision));
    fuzz::require(!response.error || tolvane::text::is_valid_utf8(*response.error));
    return 0;
}
