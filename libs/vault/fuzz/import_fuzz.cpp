// One import format's preview (FUZZ_IMPORT_FORMAT) over arbitrary text. Whole-text problems refuse; every
// row names itself by its index, keeps its warnings sorted without repeats, and is blocked exactly when the
// host would not validate on its own; every row writes as JSON.
#include "fuzz_support.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/vault/portable.hpp"

#include <algorithm>
#include <cstdio>

namespace portable = tolvane::vault::portable;
namespace records = tolvane::vault::records;

namespace {

bool validates_alone(const records::Host& host) {
    records::VaultData scratch;
    scratch.hosts.push_back(host.clone());
    return !fuzz::refusal([&] { scratch.validate(); });
}

void check_row(const portable::Entry& row, std::size_t index) {
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", index);
    fuzz::require(row.host.id.view() == id);
    fuzz::require(std::is_sorted(row.warnings.begin(), row.warnings.end()) &&
                  std::adjacent_find(row.warnings.begin(), row.warnings.end()) == row.warnings.end());
    if (!row.blocked)
        fuzz::require(validates_alone(row.host));
    std::string out;
    tolvane::json::Writer writer(out);
    portable::write(writer, row);
    tolvane::json::parse(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The source reaches the preview as a text argument of the command, so it is always UTF-8.
    const std::string_view source = fuzz::text(data, size);
    if (!tolvane::text::is_valid_utf8(source))
        return 0;
    auto rows = fuzz::accepted([&] { return portable::preview(source, FUZZ_IMPORT_FORMAT); });
    if (!rows)
        return 0;
    for (std::size_t i = 0; i < rows->size(); ++i)
        check_row((*rows)[i], i);
    return 0;
}
