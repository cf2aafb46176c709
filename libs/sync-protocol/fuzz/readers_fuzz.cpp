// Feeds arbitrary bytes to one record reader (FUZZ_RECORD). A reader may refuse input only with
// tolvane::Error and must accept exactly what reading the whole JSON tree accepts; whatever it accepts must
// survive its checks, and a record with a writer must read back
// equal from its own JSON and write the same bytes again.
#include "fuzz_support.hpp"
#include "tolvane/sync_protocol/sync_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

using namespace tolvane::sync_protocol;

namespace {

// The records whose lists are bounded while parsing must read exactly what reading the whole tree reads.
template <class Record>
void agree_with_tree_read(std::string_view text, const std::optional<Record>& parsed) {
    std::optional<Record> from_tree;
    try {
        from_tree = Record::from_json(tolvane::json::parse(text));
    } catch (const tolvane::Error&) {
    }
    if (from_tree.has_value() != parsed.has_value() || (from_tree && !(*from_tree == *parsed)))
        fuzz::fault();
}

template <class Record> void exercise(std::string_view text) {
    std::optional<Record> parsed;
    try {
        parsed = Record::parse(text);
    } catch (const tolvane::Error&) {
    }
    agree_with_tree_read(text, parsed);
    if (!parsed)
        return;
    Record& record = *parsed;
    if constexpr (requires { record.context(); })
        fuzz::refusal_allowed([&] { record.context(); });
    if constexpr (requires { record.transcript(); })
        fuzz::refusal_allowed([&] { record.transcript(); });
    if constexpr (requires { record.digest(); })
        fuzz::refusal_allowed([&] { record.digest(); });
    if constexpr (requires { record.manifest.transcript(); })
        fuzz::refusal_allowed([&] { record.manifest.transcript(); });
    if constexpr (requires { record.grant.transcript(); })
        fuzz::refusal_allowed([&] { record.verify(record.root_public_key); });
    if constexpr (requires { record.to_json(); }) {
        std::string written = record.to_json();
        Record back = Record::parse(written);
        if (!(back == record) || back.to_json() != written)
            fuzz::fault();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    exercise<FUZZ_RECORD>(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
