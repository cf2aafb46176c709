#include "tolvane/common/json.hpp"

#include "tolvane/common/format.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace tolvane::json {
namespace {

// Texts may hold secrets (decrypted documents): what a failed parse built so far is wiped before release.
struct WipeValueOnThrow {
    Value& value;
    int pending = std::uncaught_exceptions();
    ~WipeValueOnThrow() {
        if (std::uncaught_exceptions() > pending)
            wipe(value);
    }
};

struct WipeStringOnThrow {
    std::string& text;
    int pending = std::uncaught_exceptions();
    ~WipeStringOnThrow() {
        if (std::uncaught_exceptions() > pending)
            wipe_string(text);
    }
};

// Which bounded lists (by their index in ParseOptions) the value being parsed may lie on: those whose path
// begins with the `steps` steps taken from the root.
struct ListMatch {
    std::uint64_t candidates = 0;
    std::size_t steps = 0;
};

// A recursive-descent reader. Recursion is bounded by kMaxDepth, so deep input fails cleanly.
class Parser {
public:
    Parser(std::string_view text, ParseOptions options)
        : text_(text)
        , options_(options) {
        if (options_.bounded_lists.size() > 64)
            throw std::logic_error("at most 64 bounded lists");
    }

    Value parse_document() {
        const std::size_t lists = options_.bounded_lists.size();
        const ListMatch root{lists == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << lists) - 1, 0};
        skip_ws();
        Value v = parse_value(0, root);
        skip_ws();
        if (pos_ < text_.size())
            fail("trailing characters");
        return v;
    }

private:
    [[noreturn]] void fail(std::string_view message) const { fail_at(message, pos_); }

    [[noreturn]] void fail_at(std::string_view message, std::size_t at) const {
        std::size_t line = 1, column = 0;
        std::size_t end = at < text_.size() ? at + 1 : text_.size();
        for (std::size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        throw Error(format("{} at line {} column {}", message, line, column));
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_ws() {
        while (!at_end()) {
            char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                break;
            ++pos_;
        }
    }

    void expect_literal(std::string_view word) {
        for (char c : word) {
            if (at_end())
                fail("EOF while parsing a value");
            if (peek() != c)
                fail("expected ident");
            ++pos_;
        }
    }

    // The lists among `match` whose next step is `key` (an object member) or any element (kEachElement).
    ListMatch step(ListMatch match, const std::string* key) const {
        ListMatch next{0, match.steps + 1};
        for (std::size_t i = 0; match.candidates != 0 && i < options_.bounded_lists.size(); ++i) {
            if ((match.candidates >> i & 1) == 0)
                continue;
            const auto& path = options_.bounded_lists[i].path;
            if (path.size() > match.steps && path[match.steps].has_value() == (key != nullptr) &&
                (key == nullptr || *path[match.steps] == *key))
                next.candidates |= std::uint64_t{1} << i;
        }
        return next;
    }

    // The bounded list whose path ends at the value `match` describes, if any.
    const BoundedList* list_at(ListMatch match) const {
        for (std::size_t i = 0; match.candidates != 0 && i < options_.bounded_lists.size(); ++i)
            if ((match.candidates >> i & 1) != 0 && options_.bounded_lists[i].path.size() == match.steps)
                return &options_.bounded_lists[i];
        return nullptr;
    }

    Value parse_value(int depth, ListMatch match) {
        if (at_end())
            fail("EOF while parsing a value");
        switch (peek()) {
        case '{':
            return parse_object(depth + 1, match);
        case '[':
            if (const BoundedList* list = list_at(match))
                return parse_bounded_list(depth + 1, *list);
            return parse_array(depth + 1, match);
        case '"':
            return Value(parse_string());
        case 't':
            expect_literal("true");
            return Value(true);
        case 'f':
            expect_literal("false");
            return Value(false);
        case 'n':
            expect_literal("null");
            return Value(nullptr);
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                return parse_number();
            fail("expected value");
        }
    }

    // Parses an array, handing each element to `take` as soon as it is read.
    template <class Take> void parse_elements(int depth, ListMatch match, Take take) {
        if (depth > kMaxDepth)
            fail("recursion limit exceeded");
        ++pos_; // '['
        skip_ws();
        if (at_end())
            fail("EOF while parsing a list");
        if (peek() == ']') {
            ++pos_;
            return;
        }
        const ListMatch element = step(match, nullptr);
        for (;;) {
            skip_ws();
            take(parse_value(depth, element));
            skip_ws();
            if (at_end())
                fail("EOF while parsing a list");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (!at_end() && peek() == ']')
                    fail("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return;
            }
            fail("expected `,` or `]`");
        }
    }

    Value parse_array(int depth, ListMatch match) {
        Value out = Value::array();
        WipeValueOnThrow guard{out};
        parse_elements(depth, match, [&](Value item) { out.push_back(std::move(item)); });
        return out;
    }

    // Checks each element as the list's reader would, and refuses the first one past the limit once it
    // has been read, before the list grows any further.
    Value parse_bounded_list(int depth, const BoundedList& list) {
        auto refuse_past_limit = [&](std::size_t held) {
            if (held == list.limit)
                throw Error("Collection exceeds limit");
        };
        if (list.elements == ListElements::Bytes) {
            Value out = Value::binary({});
            auto& bytes = out.get_binary();
            parse_elements(depth, ListMatch{}, [&](Value item) {
                const std::uint8_t byte = read_u8(item);
                refuse_past_limit(bytes.size());
                bytes.push_back(byte);
            });
            return out;
        }
        Value out = Value::array();
        WipeValueOnThrow guard{out};
        parse_elements(depth, ListMatch{}, [&](Value item) {
            WipeValueOnThrow item_guard{item};
            if (!item.is_string())
                fail_invalid_type(item, "a string");
            refuse_past_limit(out.size());
            out.push_back(std::move(item));
        });
        return out;
    }

    Value parse_object(int depth, ListMatch match) {
        if (depth > kMaxDepth)
            fail("recursion limit exceeded");
        ++pos_; // '{'
        Value out = Value::object();
        WipeValueOnThrow guard{out};
        auto& obj = out.get_ref<Value::object_t&>();
        skip_ws();
        if (at_end())
            fail("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            return out;
        }
        for (;;) {
            skip_ws();
            if (at_end())
                fail("EOF while parsing an object");
            if (peek() != '"')
                fail("key must be a string");
            std::size_t key_at = pos_;
            std::string key = parse_string();
            skip_ws();
            if (at_end())
                fail("EOF while parsing an object");
            if (peek() != ':')
                fail("expected `:`");
            ++pos_;
            skip_ws();
            Value item = parse_value(depth, step(match, &key));
            WipeValueOnThrow item_guard{item};
            auto found = obj.find(key);
            if (found != obj.end()) {
                if (options_.duplicates == Duplicates::Refuse)
                    fail_at(format("duplicate field `{}`", key), key_at);
                found->second = std::move(item);
            } else {
                obj.emplace(std::move(key), std::move(item));
            }
            skip_ws();
            if (at_end())
                fail("EOF while parsing an object");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (!at_end() && peek() == '}')
                    fail("trailing comma");
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return out;
            }
            fail("expected `,` or `}`");
        }
    }

    unsigned parse_hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                fail("EOF while parsing a string");
            char c = peek();
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0)
                fail("invalid escape");
            v = v << 4 | static_cast<unsigned>(d);
            ++pos_;
        }
        return v;
    }

    static void append_utf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }

    void parse_escape(std::string& out) {
        if (at_end())
            fail("EOF while parsing a string");
        char c = peek();
        ++pos_;
        switch (c) {
        case '"':
            out.push_back('"');
            return;
        case '\\':
            out.push_back('\\');
            return;
        case '/':
            out.push_back('/');
            return;
        case 'b':
            out.push_back('\b');
            return;
        case 'f':
            out.push_back('\f');
            return;
        case 'n':
            out.push_back('\n');
            return;
        case 'r':
            out.push_back('\r');
            return;
        case 't':
            out.push_back('\t');
            return;
        case 'u':
            break;
        default:
            --pos_;
            fail("invalid escape");
        }
        unsigned unit = parse_hex4();
        if (unit >= 0xdc00 && unit <= 0xdfff)
            fail("lone leading surrogate in hex escape");
        if (unit >= 0xd800 && unit <= 0xdbff) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                fail("unexpected end of hex escape");
            pos_ += 2;
            unsigned low = parse_hex4();
            if (low < 0xdc00 || low > 0xdfff)
                fail("lone leading surrogate in hex escape");
            append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
            return;
        }
        append_utf8(out, unit);
    }

    // Bytes up to the closing quote: room enough for the decoded text, so it never reallocates (a
    // reallocation would free a copy of the text unwiped).
    std::size_t string_extent() const {
        std::size_t i = pos_;
        while (i < text_.size() && text_[i] != '"')
            i += text_[i] == '\\' ? 2 : 1;
        return std::min(i, text_.size()) - pos_;
    }

    // Copied unchanged into a string: printable ASCII other than the quote and the backslash.
    static bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    std::string parse_string() {
        ++pos_; // opening quote
        std::string out;
        out.reserve(string_extent());
        WipeStringOnThrow guard{out};
        for (;;) {
            if (at_end())
                fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                ++pos_;
                parse_escape(out);
                continue;
            }
            if (c < 0x20)
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c < 0x80) {
                // A run of plain ASCII goes in one append: vault payloads are megabytes of hex digits.
                const std::size_t start = pos_;
                while (pos_ < text_.size() && plain_ascii(static_cast<unsigned char>(text_[pos_])))
                    ++pos_;
                out.append(text_.data() + start, pos_ - start);
                continue;
            }
            std::size_t start = pos_;
            if (!text::next_scalar(text_, pos_))
                fail("invalid unicode code point");
            out.append(text_.substr(start, pos_ - start));
        }
    }

    Value parse_number() {
        std::size_t start = pos_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (at_end())
            fail("EOF while parsing a value");
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && peek() >= '0' && peek() <= '9')
                fail("invalid number");
        } else if (peek() >= '1' && peek() <= '9') {
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++pos_;
        } else {
            fail("invalid number");
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (at_end() || !(peek() >= '0' && peek() <= '9'))
                fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++pos_;
            if (at_end() || !(peek() >= '0' && peek() <= '9'))
                fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++pos_;
        }
        std::string_view literal = text_.substr(start, pos_ - start);
        if (!is_float) {
            if (negative) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
                if (ec == std::errc() && p == literal.data() + literal.size())
                    return Value(v);
            } else {
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
                if (ec == std::errc() && p == literal.data() + literal.size())
                    return Value(v);
            }
        }
        // Fractions, exponents and integers beyond 64 bits become floating point.
        std::string copy(literal);
        char* end = nullptr;
        double d = std::strtod(copy.c_str(), &end);
        if (!std::isfinite(d))
            fail_at("number out of range", start);
        return Value(d);
    }

    std::string_view text_;
    ParseOptions options_;
    std::size_t pos_ = 0;
};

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
    if (names.size() == 0)
        return "there are no fields";
    if (names.size() == 1 || names.size() == 2)
        return "expected " + quote_list(names);
    return "expected one of " + quote_list(names);
}

template <class Int> Int read_unsigned(const Value& value, std::string_view expected) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<Int>::max())
            fail_invalid_value(value, expected);
        return static_cast<Int>(v);
    }
    if (value.is_number_integer()) { // signed kind: negative from text, or built in code
        auto v = value.get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max())
            fail_invalid_value(value, expected);
        return static_cast<Int>(v);
    }
    fail_invalid_type(value, expected);
}

} // namespace

Value parse(std::string_view text, ParseOptions options) {
    return Parser(text, options).parse_document();
}

void wipe(Value& value) noexcept {
    // Trees are at most kMaxDepth deep when they come from our parser, so recursion is bounded.
    switch (value.type()) {
    case Value::value_t::string:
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
    value = nullptr;
}

std::string format_number(const Value& v) {
    if (v.is_number_unsigned())
        return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return std::to_string(v.get<std::int64_t>());
    std::string s = v.dump();
    return s;
}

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
        while (i < message.size() && message[i] != '"')
            i += message[i] == '\\' ? 2 : 1;
        pos = i + 1 < message.size() ? i + 1 : message.size();
    }
}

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
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail_invalid_value(value, "i64");
        return static_cast<std::int64_t>(v);
    }
    fail_invalid_type(value, "i64");
}

double read_f64(const Value& value) {
    if (!value.is_number())
        fail_invalid_type(value, "f64");
    return value.get<double>();
}

const Value::array_t& read_array(const Value& value) {
    if (!value.is_array())
        fail_invalid_type(value, "a sequence");
    return value.get_ref<const Value::array_t&>();
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields) {
    return format("unknown field `{}`, {}", key, expectation_list(fields));
}

std::string unknown_field_message(std::string_view key, std::initializer_list<std::string_view> fields) {
    return unknown_field_message(key, std::span<const std::string_view>(fields.begin(), fields.size()));
}

std::string unknown_variant_message(std::string_view variant,
                                    std::initializer_list<std::string_view> variants) {
    std::string list = variants.size() == 0 ? "there are no variants"
                                            : expectation_list({variants.begin(), variants.size()});
    return format("unknown variant `{}`, {}", variant, list);
}

ObjectReader::ObjectReader(const Value& value, std::string_view struct_name,
                           std::initializer_list<std::string_view> fields) {
    if (!value.is_object())
        fail_invalid_type(value, format("struct {}", struct_name));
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

const Value& ObjectReader::required(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr)
        throw Error(format("missing field `{}`", key));
    return *v;
}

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

TreeWriter& TreeWriter::open(Value container) {
    open_.push_back(&place(std::move(container)));
    return *this;
}

Value& TreeWriter::place(Value v) {
    if (open_.empty()) {
        out_ = std::move(v);
        return out_;
    }
    Value& parent = *open_.back();
    if (parent.is_object()) {
        Value& slot = parent[key_];
        slot = std::move(v);
        return slot;
    }
    parent.push_back(std::move(v));
    return parent.back();
}

namespace {

enum class NumberKind { Unsigned, Negative, Float };

NumberKind number_kind(const Value& v) noexcept {
    if (v.is_number_float())
        return NumberKind::Float;
    if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0)
        return NumberKind::Unsigned;
    return NumberKind::Negative;
}

bool equal_number(const Value& a, const Value& b) noexcept {
    NumberKind kind = number_kind(a);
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

bool equal(const Value& a, const Value& b) noexcept {
    std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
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
