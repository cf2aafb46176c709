/*
 * Reads typed values out of JSON trees with error messages that name what was found and what was
 * expected, and also builds, compares, wipes and serialises such trees. A caller wraps an object
 * in ObjectReader, whose constructor refuses unknown keys; its getters look a member up and hand
 * it to the free read functions, which throw Error through fail_invalid_type or
 * fail_invalid_value. TreeWriter works the other way: its calls go through place, which puts a
 * value at the root or into the innermost open container. ObjectReader points into the tree it is
 * given, so that tree must outlive it.
 */
#include "tolvane/common/json.hpp"

#include "tolvane/common/format.hpp"
#include "tolvane/common/secret.hpp"

#include <limits>

namespace tolvane::json {
namespace {

// The separator goes before each name but the first and depends on the total count: two names give
// "a or b", three give "a, b, c", each name in backticks.
std::string quote_list(std::span<const std::string_view> names) {
    std::string out;
    std::size_t i = 0;
    for (auto name : names) {
        if (i > 0)
            out += (names.size() == 2) ? " or " : ", ";
        out += format("`{}`", name);
        ++i;
    }
    return out;
}

std::string expectation_list(std::span<const std::string_view> names) {
    // The wording for an empty list speaks of fields, so the variant messages handle their own
    // empty case before calling this.
    if (names.size() == 0)
        return "there are no fields";
    if (names.size() == 1 || names.size() == 2)
        return "expected " + quote_list(names);
    return "expected one of " + quote_list(names);
}

// Accepts an integer of either storage kind as long as its value fits Int; with Int as u8, 255
// passes and 256 is an invalid value. A float such as 1.0 is an invalid type, even when it is
// whole.
template <class Int> Int read_unsigned(const Value& value, std::string_view expected) {
    // This test must come first, because is_number_integer is also true for unsigned values, and
    // reading a large one as int64 would change it.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<Int>::max())
            fail_invalid_value(value, expected);
        return static_cast<Int>(v);
    }
    if (value.is_number_integer()) { // signed kind: negative from text, or built in code
        auto v = value.get<std::int64_t>();
        // The sign is tested before the cast: -1 cast to uint64 is the largest u64, which would
        // pass the range test when Int is u64.
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max())
            fail_invalid_value(value, expected);
        return static_cast<Int>(v);
    }
    fail_invalid_type(value, expected);
}

} // namespace

void wipe(Value& value) noexcept {
    // Trees are at most kMaxDepth deep when they come from our parser, so recursion is bounded.
    switch (value.type()) {
    case Value::value_t::string:
        // The text is wiped in place through a reference, before the assignment at the end
        // releases the string; a copy would leave the original bytes untouched.
        wipe_string(value.get_ref<std::string&>());
        break;
    case Value::value_t::object:
        for (auto& [k, item] : value.get_ref<Value::object_t&>())
            wipe(item);
        break;
    case Value::value_t::array:
        for (auto& item : value.get_ref<Value::array_t&>())
            wipe(item);
        break;
    default:
        break;
    }
    // The value ends up null, so whoever still holds it sees an empty tree rather than wiped
    // contents.
    value = nullptr;
}

std::string format_number(const Value& v) {
    // Unsigned is tested before the general integer test, which it would also satisfy; values
    // above the int64 maximum thus print correctly.
    if (v.is_number_unsigned())
        return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return std::to_string(v.get<std::int64_t>());
    std::string s = v.dump();
    return s;
}

// Supplies the "found" half of the type and value errors. A string is quoted in full, so the
// message carries its content until without_quoted_strings removes it.
std::string describe(const Value& value) {
    switch (value.type()) {
    case Value::value_t::string: {
        std::string quoted;
        append_quoted(quoted, value.get_ref<const std::string&>());
        return "string " + quoted;
    }
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
        return format("integer `{}`", format_number(value));
    case Value::value_t::number_float: {
        std::string s = format_number(value);
        // Keeps a float recognisable as one: digits without a point or exponent, such as 5, would
        // be shown as 5.0.
        if (s.find_first_of(".eE") == std::string::npos)
            s += ".0";
        return format("floating point `{}`", s);
    }
    case Value::value_t::boolean:
        return format("boolean `{}`", value.get<bool>());
    case Value::value_t::object:
        return "map";
    case Value::value_t::array:
        return "sequence";
    default:
        return "null";
    }
}

// Cuts the quoted content but keeps the word before it: invalid type: string "abc", expected u64
// becomes invalid type: string, expected u64. It depends on the exact form describe writes, so the
// two must change together.
std::string without_quoted_strings(std::string_view message) {
    // describe() writes a string value as `string "..."` with the value escaped as JSON.
    static constexpr std::string_view kMarker = "string \"";
    std::string out;
    out.reserve(message.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = message.find(kMarker, pos);
        if (at == std::string_view::npos) {
            out.append(message.substr(pos));
            return out;
        }
        out.append(message.substr(pos, at - pos));
        out.append("string");
        std::size_t i = at + kMarker.size();
        // A backslash skips the character after it too, so an escaped quote inside the value does
        // not end the scan early and leave the rest of the text in the result.
        while (i < message.size() && message[i] != '"')
            i += message[i] == '\\' ? 2 : 1;
        // Continues after the closing quote. Without a closing quote, i has reached or passed the
        // end, and the clamp keeps pos valid for the substr call while dropping the remainder.
        pos = i + 1 < message.size() ? i + 1 : message.size();
    }
}

// Used when the kind of value is wrong, whereas fail_invalid_value is for the right kind outside
// its range.
void fail_invalid_type(const Value& value, std::string_view expected) {
    throw Error(format("invalid type: {}, expected {}", describe(value), expected));
}

void fail_invalid_value(const Value& value, std::string_view expected) {
    throw Error(format("invalid value: {}, expected {}", describe(value), expected));
}

std::string read_string(const Value& value) {
    if (!value.is_string())
        fail_invalid_type(value, "a string");
    return value.get_ref<const std::string&>();
}

bool read_bool(const Value& value) {
    if (!value.is_boolean())
        fail_invalid_type(value, "a boolean");
    return value.get<bool>();
}

std::uint64_t read_u64(const Value& value) {
    return read_unsigned<std::uint64_t>(value, "u64");
}
std::uint32_t read_u32(const Value& value) {
    return read_unsigned<std::uint32_t>(value, "u32");
}
std::uint16_t read_u16(const Value& value) {
    return read_unsigned<std::uint16_t>(value, "u16");
}
std::uint8_t read_u8(const Value& value) {
    return read_unsigned<std::uint8_t>(value, "u8");
}

std::int64_t read_i64(const Value& value) {
    // The unsigned kind is excluded because is_number_integer covers it as well; it needs the
    // range check below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // An unsigned value up to 9223372036854775807 fits; one more is refused instead of
        // wrapping to a negative number.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail_invalid_value(value, "i64");
        return static_cast<std::int64_t>(v);
    }
    fail_invalid_type(value, "i64");
}

// Integers are accepted and converted, so 3 reads as 3.0; magnitudes beyond 2^53 may be rounded.
double read_f64(const Value& value) {
    if (!value.is_number())
        fail_invalid_type(value, "f64");
    return value.get<double>();
}

// Returns a reference into the tree, valid as long as the value is neither changed nor destroyed.
// A byte list built by the parser is a binary value, not an array, and is refused here.
const Value::array_t& read_array(const Value& value) {
    if (!value.is_array())
        fail_invalid_type(value, "a sequence");
    return value.get_ref<const Value::array_t&>();
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields) {
    return format("unknown field `{}`, {}", key, expectation_list(fields));
}

std::string unknown_field_message(std::string_view key, std::initializer_list<std::string_view> fields) {
    // The span views the initializer list's own storage, which lives until the caller's full
    // expression ends, long enough for the message to be built.
    return unknown_field_message(key, std::span<const std::string_view>(fields.begin(), fields.size()));
}

std::string unknown_variant_message(std::string_view variant,
                                    std::initializer_list<std::string_view> variants) {
    return unknown_variant_message(variant,
                                   std::span<const std::string_view>(variants.begin(), variants.size()));
}

std::string unknown_variant_message(std::string_view variant, std::span<const std::string_view> variants) {
    std::string list = variants.empty() ? "there are no variants" : expectation_list(variants);
    return format("unknown variant `{}`, {}", variant, list);
}

// Checks keys up front and stops at the first one not in the list. Absent fields are not noticed
// here; they surface when required is called.
ObjectReader::ObjectReader(const Value& value, std::string_view struct_name,
                           std::initializer_list<std::string_view> fields) {
    if (!value.is_object())
        fail_invalid_type(value, format("struct {}", struct_name));
    // Kept as a pointer into the caller's tree, without copying the members.
    object_ = &value.get_ref<const Value::object_t&>();
    for (const auto& [key, item] : *object_) {
        bool known = false;
        for (auto f : fields)
            known = known || f == key;
        if (!known)
            throw Error(unknown_field_message(key, fields));
    }
}

const Value* ObjectReader::find(std::string_view key) const {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &it->second;
}

// Throws just for an absent key. A member that is present but null is returned, and the read
// function applied to it decides whether null is acceptable.
const Value& ObjectReader::required(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr)
        throw Error(format("missing field `{}`", key));
    return *v;
}

// Treats an explicit null like an absent key; the optional getters below rely on this, so null
// gives nullopt while a wrong type still throws.
const Value* ObjectReader::optional(std::string_view key) const {
    const Value* v = find(key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

std::optional<std::string> ObjectReader::optional_string(std::string_view key) const {
    const Value* v = optional(key);
    return v ? std::optional<std::string>(read_string(*v)) : std::nullopt;
}
std::optional<std::uint64_t> ObjectReader::optional_u64(std::string_view key) const {
    const Value* v = optional(key);
    return v ? std::optional<std::uint64_t>(read_u64(*v)) : std::nullopt;
}
std::optional<std::uint32_t> ObjectReader::optional_u32(std::string_view key) const {
    const Value* v = optional(key);
    return v ? std::optional<std::uint32_t>(read_u32(*v)) : std::nullopt;
}
std::optional<std::uint16_t> ObjectReader::optional_u16(std::string_view key) const {
    const Value* v = optional(key);
    return v ? std::optional<std::uint16_t>(read_u16(*v)) : std::nullopt;
}
std::optional<bool> ObjectReader::optional_bool(std::string_view key) const {
    const Value* v = optional(key);
    return v ? std::optional<bool>(read_bool(*v)) : std::nullopt;
}

// Uses find rather than optional, as the other fallback getters do: the fallback stands in for an
// absent key, while an explicit null reaches read_string and throws an invalid type error.
std::string ObjectReader::string_or(std::string_view key, std::string fallback) const {
    const Value* v = find(key);
    return v ? read_string(*v) : std::move(fallback);
}
bool ObjectReader::boolean_or(std::string_view key, bool fallback) const {
    const Value* v = find(key);
    return v ? read_bool(*v) : fallback;
}
std::uint64_t ObjectReader::u64_or(std::string_view key, std::uint64_t fallback) const {
    const Value* v = find(key);
    return v ? read_u64(*v) : fallback;
}
std::uint32_t ObjectReader::u32_or(std::string_view key, std::uint32_t fallback) const {
    const Value* v = find(key);
    return v ? read_u32(*v) : fallback;
}
std::uint16_t ObjectReader::u16_or(std::string_view key, std::uint16_t fallback) const {
    const Value* v = find(key);
    return v ? read_u16(*v) : fallback;
}

TreeWriter& TreeWriter::string(std::string_view s) {
    place(Value(std::string(s)));
    return *this;
}

TreeWriter& TreeWriter::unsigned_int(std::uint64_t v) {
    place(Value(v));
    return *this;
}

TreeWriter& TreeWriter::signed_int(std::int64_t v) {
    place(Value(v));
    return *this;
}

TreeWriter& TreeWriter::boolean(bool v) {
    place(Value(v));
    return *this;
}

TreeWriter& TreeWriter::null() {
    place(Value(nullptr));
    return *this;
}

TreeWriter& TreeWriter::value(Value v) {
    place(std::move(v));
    return *this;
}

// The container is placed first and the address of its final position is pushed, so later values
// are written straight into the tree.
TreeWriter& TreeWriter::open(Value container) {
    open_.push_back(&place(std::move(container)));
    return *this;
}

// Returns a reference to where the value ended up, which open needs. The pointers in open_ stay
// valid because a container grows just while it is innermost: a reallocation of its elements then
// moves no container that is still open.
Value& TreeWriter::place(Value v) {
    if (open_.empty()) {
        // With nothing open the value becomes the root, replacing an earlier one.
        out_ = std::move(v);
        return out_;
    }
    Value& parent = *open_.back();
    if (parent.is_object()) {
        // An object member goes under key_, which must be set before the value is placed; placing
        // twice under the same key overwrites the first value.
        Value& slot = parent[key_];
        slot = std::move(v);
        return slot;
    }
    parent.push_back(std::move(v));
    return parent.back();
}

namespace {

enum class NumberKind { Unsigned, Negative, Float };

// Classes a number by value rather than storage: a 5 stored as signed counts as Unsigned, like a 5
// parsed from text.
NumberKind number_kind(const Value& v) noexcept {
    if (v.is_number_float())
        return NumberKind::Float;
    if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0)
        return NumberKind::Unsigned;
    return NumberKind::Negative;
}

bool equal_number(const Value& a, const Value& b) noexcept {
    NumberKind kind = number_kind(a);
    // Integers and floats differ in kind, so 1 and 1.0 are unequal.
    if (kind != number_kind(b))
        return false;
    switch (kind) {
    case NumberKind::Unsigned:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case NumberKind::Negative:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    case NumberKind::Float:
        return a.get<double>() == b.get<double>();
    }
    return false;
}

} // namespace

// Compares with an explicit work list instead of recursion, so deep trees do not use up the call
// stack. The first difference ends the comparison.
bool equal(const Value& a, const Value& b) noexcept {
    std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        // The pair is copied out before the pop, as pop_back destroys the element.
        auto [x, y] = pending.back();
        pending.pop_back();
        // Numbers come before the type comparison, which would tell a signed 5 from an unsigned 5.
        if (x->is_number() && y->is_number()) {
            if (!equal_number(*x, *y))
                return false;
            continue;
        }
        if (x->type() != y->type())
            return false;
        switch (x->type()) {
        case Value::value_t::object: {
            const auto& xs = x->get_ref<const Value::object_t&>();
            const auto& ys = y->get_ref<const Value::object_t&>();
            if (xs.size() != ys.size())
                return false;
            // Members are paired by position, which needs both maps to iterate in the same key
            // order. The size check above lets one end test serve both iterators.
            for (auto i = xs.begin(), j = ys.begin(); i != xs.end(); ++i, ++j) {
                if (i->first != j->first)
                    return false;
                pending.emplace_back(&i->second, &j->second);
            }
            break;
        }
        case Value::value_t::array: {
            const auto& xs = x->get_ref<const Value::array_t&>();
            const auto& ys = y->get_ref<const Value::array_t&>();
            if (xs.size() != ys.size())
                return false;
            for (std::size_t i = 0; i < xs.size(); ++i)
                pending.emplace_back(&xs[i], &ys[i]);
            break;
        }
        case Value::value_t::string:
            if (x->get_ref<const std::string&>() != y->get_ref<const std::string&>())
                return false;
            break;
        case Value::value_t::boolean:
            if (x->get<bool>() != y->get<bool>())
                return false;
            break;
        default: // null, discarded
            break;
        }
    }
    return true;
}

std::string dump(const Value& value) {
    std::string out;
    Writer(out).value(value);
    return out;
}

} // namespace tolvane::json
