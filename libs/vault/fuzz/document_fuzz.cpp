// The decrypted document's readers over arbitrary bytes. The byte reader and the tree reader accept the
// same documents with the same records; validation may refuse; an accepted document writes back as bytes
// that read to the same document and the same bytes again.
#include "fuzz_support.hpp"
#include "tolvane/vault/records.hpp"

#include <variant>

namespace json = tolvane::json;
namespace records = tolvane::vault::records;

namespace {

std::optional<records::VaultData> read_as_tree(std::string_view text) {
    auto tree = fuzz::accepted([&] { return json::parse(text); });
    if (!tree)
        return std::nullopt;
    auto read = records::deserialize(std::move(*tree));
    if (auto* document = std::get_if<records::VaultData>(&read))
        return std::move(*document);
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    auto document = fuzz::accepted([&] { return records::read_document(text); });
    auto from_tree = read_as_tree(text);
    fuzz::require(document.has_value() == from_tree.has_value());
    if (!document)
        return 0;
    fuzz::require(*document == *from_tree);
    fuzz::refusal_allowed([&] { document->validate(); });

    const tolvane::SecretString written = records::write_document(*document);
    const records::VaultData back = records::read_document(written.view());
    fuzz::require(back == *document && records::write_document(back).view() == written.view());
    document->wipe();
    return 0;
}
