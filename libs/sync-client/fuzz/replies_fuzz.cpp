// The sync transport's reply readers over arbitrary bodies; the first byte chooses the reply. A success body
// is read as its record or refused with the one sentence "Invalid sync response", and its bytes are wiped
// either way. A failure body yields an error code of the code alphabet, which reads back from its sentence.
#include "fuzz_support.hpp"
#include "tolvane/sync_client/client.hpp"
#include "tolvane/sync_client/rotation.hpp"
#include "tolvane/sync_client/state.hpp"
#include "tolvane/sync_client/transport.hpp"
#include "tolvane/sync_protocol/sync_protocol.hpp"

#include <algorithm>

namespace protocol = tolvane::sync_protocol;
namespace sc = tolvane::sync_client;
namespace transport = sc::transport;

namespace {

template <class Reply> void read_reply(std::string_view body) {
    tolvane::SecretBytes bytes(body.begin(), body.end());
    const unsigned char* const start = bytes.data();
    const std::size_t capacity = bytes.capacity();
    const auto refused = fuzz::refusal([&] { transport::detail::parse_reply<Reply>(bytes); });
    fuzz::require(!refused || *refused == "Invalid sync response");
    fuzz::require(bytes.empty() &&
                  std::all_of(start, start + capacity, [](unsigned char b) { return b == 0; }));
}

// The rotation inventory comes as a tree; its own limits keep their sentence.
void read_inventory(std::string_view body) {
    tolvane::SecretBytes bytes(body.begin(), body.end());
    auto tree = fuzz::accepted([&] { return transport::detail::parse_reply<tolvane::json::Value>(bytes); });
    if (tree)
        fuzz::refusal_allowed([&] { sc::rotation::Inventory::from_json(*tree); });
}

void read_failure(std::string_view body) {
    const std::string code = transport::error_code(body);
    const bool alphabet =
        std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
    fuzz::require(alphabet && code.size() <= transport::kMaxErrorCodeLength);
    const auto found = transport::HttpFailure::find(transport::HttpFailure(409, code));
    fuzz::require(found && found->status() == 409 && found->code() == code);
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    read_reply<sc::state::Tokens>,
    read_reply<transport::Data<sc::client::Me>>,
    read_reply<protocol::DeviceProof>,
    read_reply<sc::client::Challenge>,
    read_reply<protocol::Receipt>,
    read_reply<transport::Data<protocol::Head>>,
    read_reply<transport::Data<std::vector<protocol::SignedGrant>>>,
    read_reply<protocol::Enrollment>,
    read_reply<transport::Data<std::vector<protocol::Enrollment>>>,
    read_inventory,
    read_failure,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto choice = fuzz::choose(fuzz::text(data, size), std::size(kReaders)))
        kReaders[choice->index](choice->rest);
    return 0;
}
