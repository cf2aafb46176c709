#pragma once

#include "tolvane/common/error.hpp"

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Strict JSON for records and outside input. Values are nlohmann::json trees (objects keep each key once,
// in ascending byte order; numbers keep their kind: unsigned, negative integer, floating point). Messages
// follow the wording users and stored files already know ("missing field `id`", "invalid type: ...").
namespace tolvane::json {

using Value = nlohmann::json;

// How the page knows a record whose field list a library keeps (json_fields.hpp).
class PageRecord;

// Outside JSON never nests deeper than this: deeper text fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

enum class Duplicates {
    Refuse,   // byte readers of our own files: "duplicate field `k`"
    LastWins, // command arguments and synced texts, as the shell and the sync service deliver them
};

// A step of a path into a JSON text: an object key, or kEachElement for every element of an array.
using PathStep = std::optional<std::string_view>;
inline constexpr std::nullopt_t kEachElement = std::nullopt;

enum class ListElements {
    Texts, // JSON strings ("invalid type: ..., expected a string")
    Bytes, // JSON integers 0 to 255 ("... expected u8"), kept as a binary value
};

// An array that a record reader takes as a list with a limit, bounded while the text is parsed: each
// element is checked as it is read, and once `limit` elements are held the next one read fails with
// "Collection exceeds limit", so an oversized list never costs more than its limit. A byte list lands in
// the tree as a binary value (one byte per element), which the reader of that list takes instead of an
// array.
struct BoundedList {
    std::vector<PathStep> path; // from the root value
    std::size_t limit = 0;
    ListElements elements = ListElements::Texts;
};

struct ParseOptions {
    Duplicates duplicates = Duplicates::Refuse;
    std::span<const BoundedList> bounded_lists{}; // at most 64
};

// Parses one JSON value from `text`; only whitespace may follow it. A leading byte-order mark, nesting
// deeper than kMaxDepth, ill-formed UTF-8 and (by default) repeated keys are refused. Syntax errors carry
// " at line L column C".
Value parse(std::string_view text, ParseOptions options = {});

// Recursively wipes every string inside `value`, then makes it null (trees that held secret text).
void wipe(Value& value) noexcept;

// Describes a JSON value as the "invalid type" messages name it: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const Value& value);

// A reader's sentence with every quoted input text left out ("invalid type: string \"…\", expected u64"
// becomes "invalid type: string, expected u64"): the field, the position and the kinds stay, the text read
// (which may be a key or a token) goes. For sentences about input that may hold secrets.
std::string without_quoted_strings(std::string_view message);

[[noreturn]] void fail_invalid_type(const Value& value, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Value& value, std::string_view expected);

// Scalar readers with the exact kinds: integers must be JSON integers within range (no fractions, no
// negatives for unsigned kinds); strings must be strings; booleans must be booleans.
std::string read_string(const Value& value);
bool read_bool(const Value& value);
std::uint64_t read_u64(const Value& value);
std::uint32_t read_u32(const Value& value);
std::uint16_t read_u16(const Value& value);
std::uint8_t read_u8(const Value& value);
std::int64_t read_i64(const Value& value);
double read_f64(const Value& value);
// The value must be an array ("expected a sequence"); returns its elements.
const Value::array_t& read_array(const Value& value);

// Reads one record (a JSON object) with a fixed set of keys. The constructor refuses a value that is not an
// object ("invalid type: ..., expected struct Host") and any key not in `fields` ("unknown field `k`,
// expected one of `a`, `b`"). The accessors refuse missing required keys ("missing field `k`"), null for a
// required or defaulted field, and values of the wrong kind. Optional fields read a missing key and null
// alike as absent.
class ObjectReader {
public:
    ObjectReader(const Value& value, std::string_view struct_name,
                 std::initializer_list<std::string_view> fields);

    const Value::object_t& object() const noexcept { return *object_; }
    bool has(std::string_view key) const { return object_->find(key) != object_->end(); }
    // nullptr when missing; explicit null is returned as a null value.
    const Value* find(std::string_view key) const;
    // Missing → "missing field `k`".
    const Value& required(std::string_view key) const;
    // Missing or null → nullptr.
    const Value* optional(std::string_view key) const;

    std::string string(std::string_view key) const { return read_string(required(key)); }
    bool boolean(std::string_view key) const { return read_bool(required(key)); }
    std::uint64_t u64(std::string_view key) const { return read_u64(required(key)); }
    std::uint32_t u32(std::string_view key) const { return read_u32(required(key)); }
    std::uint16_t u16(std::string_view key) const { return read_u16(required(key)); }
    std::uint8_t u8(std::string_view key) const { return read_u8(required(key)); }
    std::int64_t i64(std::string_view key) const { return read_i64(required(key)); }

    std::optional<std::string> optional_string(std::string_view key) const;
    std::optional<std::uint64_t> optional_u64(std::string_view key) const;
    std::optional<std::uint32_t> optional_u32(std::string_view key) const;
    std::optional<std::uint16_t> optional_u16(std::string_view key) const;
    std::optional<bool> optional_bool(std::string_view key) const;

    // Defaulted fields: the default only when the key is missing; null is read (and refused) as a value.
    std::string string_or(std::string_view key, std::string fallback) const;
    bool boolean_or(std::string_view key, bool fallback) const;
    std::uint64_t u64_or(std::string_view key, std::uint64_t fallback) const;
    std::uint32_t u32_or(std::string_view key, std::uint32_t fallback) const;
    std::uint16_t u16_or(std::string_view key, std::uint16_t fallback) const;

private:
    const Value::object_t* object_;
};

// "unknown field `k`, expected one of `a`, `b`" with serde's wording for zero, one and two fields.
std::string unknown_field_message(std::string_view key, std::initializer_list<std::string_view> fields);
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields);
// "unknown variant `v`, expected `a` or `b`".
std::string unknown_variant_message(std::string_view variant,
                                    std::initializer_list<std::string_view> variants);
std::string unknown_variant_message(std::string_view variant, std::span<const std::string_view> variants);

// Appends a JSON string literal with standard escaping (\" \\ \b \f \n \r \t, other C0 as \u00xx).
template <class Str> void append_quoted(Str& out, std::string_view s);

// A compact JSON writer that keeps the order in which fields are written. `Str` is std::string or
// SecretString (for documents that hold secrets).
template <class Str> class BasicWriter {
public:
    explicit BasicWriter(Str& out)
        : out_(out) {}

    BasicWriter& begin_object() { return open('{'); }
    BasicWriter& end_object() { return close('}'); }
    BasicWriter& begin_array() { return open('['); }
    BasicWriter& end_array() { return close(']'); }
    BasicWriter& key(std::string_view k) {
        separate();
        append_quoted(out_, k);
        out_.push_back(':');
        after_key_ = true;
        return *this;
    }
    BasicWriter& string(std::string_view s) {
        separate();
        append_quoted(out_, s);
        return *this;
    }
    BasicWriter& unsigned_int(std::uint64_t v) { return raw(std::to_string(v)); }
    BasicWriter& signed_int(std::int64_t v) { return raw(std::to_string(v)); }
    BasicWriter& boolean(bool v) { return raw(v ? "true" : "false"); }
    BasicWriter& null() { return raw("null"); }
    BasicWriter& optional_string(const std::optional<std::string>& s) { return s ? string(*s) : null(); }
    template <class Int> BasicWriter& optional_unsigned(const std::optional<Int>& v) {
        return v ? unsigned_int(*v) : null();
    }
    // A value tree, objects in ascending key order, compact.
    BasicWriter& value(const Value& v);
    // Pre-encoded JSON text.
    BasicWriter& raw(std::string_view text) {
        separate();
        out_.append(text.data(), text.size());
        return *this;
    }

private:
    BasicWriter& open(char c) {
        separate();
        out_.push_back(c);
        first_.push_back(true);
        return *this;
    }
    BasicWriter& close(char c) {
        out_.push_back(c);
        first_.pop_back();
        return *this;
    }
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back())
                out_.push_back(',');
            first_.back() = false;
        }
    }

    Str& out_;
    std::vector<bool> first_;
    bool after_key_ = false;
};

using Writer = BasicWriter<std::string>;

// Builds a value tree through the writer's calls, so one record writer serves both text and trees. Strings
// land in the tree as plain strings: wipe a tree that holds secrets once done with it.
class TreeWriter {
public:
    explicit TreeWriter(Value& out)
        : out_(out) {}

    TreeWriter& begin_object() { return open(Value::object()); }
    TreeWriter& end_object() { return close(); }
    TreeWriter& begin_array() { return open(Value::array()); }
    TreeWriter& end_array() { return close(); }
    TreeWriter& key(std::string_view k) {
        key_.assign(k);
        return *this;
    }
    TreeWriter& string(std::string_view s);
    TreeWriter& unsigned_int(std::uint64_t v);
    TreeWriter& signed_int(std::int64_t v);
    TreeWriter& boolean(bool v);
    TreeWriter& null();
    TreeWriter& value(Value v);

private:
    TreeWriter& open(Value container);
    TreeWriter& close() {
        open_.pop_back();
        return *this;
    }
    // Puts `v` at the current place (the root, the pending key of an object, or the end of an array).
    Value& place(Value v);

    Value& out_;
    std::vector<Value*> open_; // containers being filled; objects are maps and arrays grow only at the end
    std::string key_;
};

// Equality of kind and content: numbers are equal only in the same kind (unsigned, negative, floating
// point: 1 and 1.0 differ, unlike Value's operator==), strings byte for byte, arrays element by element in
// order, objects key by key. Iterative, so any depth is safe.
bool equal(const Value& a, const Value& b) noexcept;

// Compact text of a value tree (objects in ascending key order).
std::string dump(const Value& value);

// ---- implementation of the templates ----

template <class Str> void append_quoted(Str& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Runs that need no escaping go out in one append: vault payloads are megabytes of hex digits.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"", 2);
            break;
        case '\\':
            out.append("\\\\", 2);
            break;
        case '\b':
            out.append("\\b", 2);
            break;
        case '\f':
            out.append("\\f", 2);
            break;
        case '\n':
            out.append("\\n", 2);
            break;
        case '\r':
            out.append("\\r", 2);
            break;
        case '\t':
            out.append("\\t", 2);
            break;
        default: {
            char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
            out.append(esc, 6);
        }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

std::string format_number(const Value& v);

template <class Str> BasicWriter<Str>& BasicWriter<Str>::value(const Value& v) {
    switch (v.type()) {
    case Value::value_t::object:
        begin_object();
        for (const auto& [k, item] : v.template get_ref<const Value::object_t&>()) {
            key(k);
            value(item);
        }
        return end_object();
    case Value::value_t::array:
        begin_array();
        for (const auto& item : v)
            value(item);
        return end_array();
    case Value::value_t::string:
        return string(v.get_ref<const std::string&>());
    case Value::value_t::boolean:
        return boolean(v.get<bool>());
    case Value::value_t::null:
    case Value::value_t::discarded:
        return null();
    default:
        return raw(format_number(v));
    }
}

} // namespace tolvane::json
