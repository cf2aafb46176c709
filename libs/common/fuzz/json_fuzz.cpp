// The strict JSON reader over arbitrary bytes. What it accepts, nlohmann's own reader accepts as well; the
// compact text of an accepted tree reads back to the same text; the last-wins mode accepts whatever the
// refusing mode does, with the same tree; a bounded list holds no more than its limit and otherwise reads
// as the plain tree; a wiped tree is null.
#include "fuzz_support.hpp"
#include "tolvane/common/json.hpp"

#include <array>

namespace json = tolvane::json;

namespace {

constexpr std::size_t kListLimit = 4;

void check_round_trip(const json::Value& tree) {
    const std::string text = json::dump(tree);
    const json::Value back = json::parse(text);
    fuzz::require(json::dump(back) == text);
}

// The root's "items" array, bounded as record readers bound their lists: texts stay an array, bytes become
// a binary value of the same bytes.
void check_bounded(std::string_view text, const std::optional<json::Value>& plain, json::ListElements kind) {
    const std::array<json::BoundedList, 1> lists{json::BoundedList{{"items"}, kListLimit, kind}};
    auto bounded = fuzz::accepted([&] { return json::parse(text, {.bounded_lists = lists}); });
    if (!bounded)
        return;
    fuzz::require(plain.has_value());
    const auto items = bounded->is_object() ? bounded->find("items") : bounded->end();
    if (items == bounded->end() || !items->is_binary()) {
        fuzz::require(json::equal(*bounded, *plain));
        if (items != bounded->end() && items->is_array())
            fuzz::require(kind == json::ListElements::Texts && items->size() <= kListLimit);
        return;
    }
    fuzz::require(kind == json::ListElements::Bytes);
    const auto& bytes = items->get_binary();
    const json::Value& original = plain->at("items");
    fuzz::require(bytes.size() <= kListLimit && original.is_array() && original.size() == bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        fuzz::require(original[i].is_number_integer() && original[i].get<std::int64_t>() == bytes[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    auto strict = fuzz::accepted([&] { return json::parse(text); });
    auto last_wins =
        fuzz::accepted([&] { return json::parse(text, {.duplicates = json::Duplicates::LastWins}); });
    if (strict) {
        fuzz::require(last_wins && json::equal(*strict, *last_wins));
        fuzz::require(nlohmann::json::accept(text));
        check_round_trip(*strict);
    }
    if (last_wins)
        check_round_trip(*last_wins);
    check_bounded(text, strict, json::ListElements::Texts);
    check_bounded(text, strict, json::ListElements::Bytes);
    if (last_wins) {
        json::wipe(*last_wins);
        fuzz::require(last_wins->is_null());
    }
    return 0;
}
