// The strict reader of JSON texts: a recursive-descent parser into value trees.
#include "tolvane/common/format.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace tolvane::json {
namespace {

// Texts may hold secrets (decrypted documents): what a failed parse built so far is wiped before release.
struct WipeValueOnThrow {
    // The guard holds a reference, so it must be declared after the value it watches: locals are
    // destroyed in reverse order, and the wipe then runs while the value still exists.
    Value& value;
    // Remembers how many exceptions were already in flight, so the destructor reacts to a new one
    // and not to one that was unwinding before the guard was made.
    int pending = std::uncaught_exceptions();
    ~WipeValueOnThrow() {
        if (std::uncaught_exceptions() > pending)
            wipe(value);
    }
};

// Does the same for a string that is still being decoded and is not yet part of a tree.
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
    // Bit i stands for bounded_lists[i]; zero means that no bounded list can lie at or below this
    // value.
    std::uint64_t candidates = 0;
    std::size_t steps = 0;
};

// A recursive-descent reader. Recursion is bounded by kMaxDepth, so deep input fails cleanly.
class Parser {
public:
    Parser(std::string_view text, ParseOptions options)
        : text_(text)
        , options_(options) {
        // One bit per list in a 64-bit mask sets this limit; a larger count is a caller's mistake,
        // hence logic_error and not Error.
        if (options_.bounded_lists.size() > 64)
            throw std::logic_error("at most 64 bounded lists");
    }

    Value parse_document() {
        const std::size_t lists = options_.bounded_lists.size();
        // Sets one bit per list, so three lists give binary 111. Shifting a 64-bit value by 64 is
        // undefined, so the full mask is written out for that case.
        const ListMatch root{lists == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << lists) - 1, 0};
        skip_ws();
        // Depth counts the containers around a value. The root has none, and an outermost array or
        // object is parsed at depth 1.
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
    // Has no bounds check, so callers test at_end first.
    char peek() const { return text_[pos_]; }

    void skip_ws() {
        while (!at_end()) {
            char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                break;
            ++pos_;
        }
    }

    // Consumes the word byte by byte, leaving pos_ at the first mismatch for the error. Characters
    // after a full match, as in truex, are left for the caller to refuse.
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
        // A null key means an array element. The step count grows even when no candidate survives.
        ListMatch next{0, match.steps + 1};
        for (std::size_t i = 0; match.candidates != 0 && i < options_.bounded_lists.size(); ++i) {
            if ((match.candidates >> i & 1) == 0)
                continue;
            const auto& path = options_.bounded_lists[i].path;
            // The path must go on past the steps taken, and its next step must be of the same
            // kind: a name for a member, no name for an element. For a path of "a", any element,
            // "b", the value at a[3].b survives three such steps, and list_at then matches it
            // because the path has length three.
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

    // The first byte decides the kind of value, so callers skip whitespace beforehand.
    Value parse_value(int depth, ListMatch match) {
        if (at_end())
            fail("EOF while parsing a value");
        switch (peek()) {
        case '{':
            return parse_object(depth + 1, match);
        case '[':
            // Limits are looked up for arrays alone. Another kind of value at a bounded path is
            // parsed as usual, and its type is left to whoever reads the tree.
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
        // Checked on entry, before any element is parsed, so nesting of exactly kMaxDepth passes
        // and one level more fails.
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
        // Elements do not differ in their path step, so one match serves the whole array.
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
                // A comma promises another element. If the text ends after the comma instead, the
                // next parse_value reports the end of input.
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
        // Called with the count already held, before appending: with a limit of 3, three elements
        // are kept and the fourth is refused. With a limit of 0, just an empty list passes.
        auto refuse_past_limit = [&](std::size_t held) {
            if (held == list.limit)
                throw Error("Collection exceeds limit");
        };
        // Byte lists become one binary value instead of an array of numbers, so their reader must
        // expect that type.
        if (list.elements == ListElements::Bytes) {
            Value out = Value::binary({});
            auto& bytes = out.get_binary();
            // The empty match has no candidates, so no further limits apply inside the elements.
            parse_elements(depth, ListMatch{}, [&](Value item) {
                // The element is checked first: an element past the limit that is not an integer
                // from 0 to 255 gives its type or value error, not the limit error.
                const std::uint8_t byte = read_u8(item);
                refuse_past_limit(bytes.size());
                bytes.push_back(byte);
            });
            return out;
        }
        Value out = Value::array();
        WipeValueOnThrow guard{out};
        parse_elements(depth, ListMatch{}, [&](Value item) {
            // Covers the element that is being refused, while the outer guard covers those already
            // accepted. Once moved into the list, the element belongs to the outer guard.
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
        // Gives direct access to the map inside out, so one lookup can tell a new key from a
        // repeated one.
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
            // Remembers the opening quote of the key, so a duplicate is reported there and not
            // after its value, where pos_ stands by then.
            std::size_t key_at = pos_;
            std::string key = parse_string();
            skip_ws();
            if (at_end())
                fail("EOF while parsing an object");
            if (peek() != ':')
                fail("expected `:`");
            ++pos_;
            skip_ws();
            // The key is still needed here for matching and below for the lookup, so it is moved
            // into the map last.
            Value item = parse_value(depth, step(match, &key));
            WipeValueOnThrow item_guard{item};
            auto found = obj.find(key);
            if (found != obj.end()) {
                if (options_.duplicates == Duplicates::Refuse)
                    fail_at(format("duplicate field `{}`", key), key_at);
                // Without Refuse the last occurrence wins: "a":1 followed by "a":2 leaves 2.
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

    // Reads exactly four hex digits, most significant first: 20AC builds up as 2, 20, 20A, 20AC. A
    // bad digit is not consumed, so the error points at it.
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

    // Expects a code point up to 0x10FFFF that is no surrogate, which parse_escape ensures. The
    // range picks one to four bytes: 0x20AC takes the three-byte branch and becomes e2 82 ac.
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

    // Starts just after the backslash. Simple escapes return from the switch; u leaves it for the
    // hex handling below.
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
            // Steps back onto the character after the backslash, so the error position names it.
            --pos_;
            fail("invalid escape");
        }
        unsigned unit = parse_hex4();
        // A low surrogate is valid just as the second half of a pair, which is consumed further
        // down.
        if (unit >= 0xdc00 && unit <= 0xdfff)
            fail("lone leading surrogate in hex escape");
        if (unit >= 0xd800 && unit <= 0xdbff) {
            // A high surrogate means nothing alone, so a second hex escape must follow at once.
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                fail("unexpected end of hex escape");
            pos_ += 2;
            unsigned low = parse_hex4();
            if (low < 0xdc00 || low > 0xdfff)
                fail("lone leading surrogate in hex escape");
            // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
            append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
            return;
        }
        append_utf8(out, unit);
    }

    // Bytes up to the closing quote: room enough for the decoded text, so it never reallocates (a
    // reallocation would free a copy of the text unwiped).
    std::size_t string_extent() const {
        // Counts from just after the opening quote. Decoding does not lengthen the text: a
        // two-byte escape yields one byte, a six-byte one at most three, and a surrogate pair of
        // twelve yields four.
        std::size_t i = pos_;
        while (i < text_.size() && text_[i] != '"')
            i += text_[i] == '\\' ? 2 : 1;
        // A backslash as the last byte pushes i one past the end, so it is clamped before the
        // subtraction.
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
            // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative
            // and be taken for control characters.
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
                // The current byte has passed the tests above and is itself plain, so the run has
                // at least one byte and the outer loop advances.
                while (pos_ < text_.size() && plain_ascii(static_cast<unsigned char>(text_[pos_])))
                    ++pos_;
                out.append(text_.data() + start, pos_ - start);
                continue;
            }
            std::size_t start = pos_;
            // Bytes from 0x80 up are decoded as one UTF-8 scalar, with pos_ moved to its end, and
            // the original bytes are then copied as they are.
            if (!text::next_scalar(text_, pos_))
                fail("invalid unicode code point");
            out.append(text_.substr(start, pos_ - start));
        }
    }

    // First walks the literal to check the JSON grammar, then converts it, since the conversion
    // functions accept forms that JSON forbids.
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
            // A leading zero must stand alone before any fraction or exponent: 0 and 0.5 pass, 01
            // does not.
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
            // A digit is required after the point, so "1." is refused; the exponent below has the
            // same rule.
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
            // A minus sign selects signed storage, so -0 is kept as a signed zero integer; equal
            // still treats it as the same as 0.
            if (negative) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
                if (ec == std::errc() && p == literal.data() + literal.size())
                    return Value(v);
            } else {
                std::uint64_t v = 0;
                // An integer too large for the type makes from_chars report an error, and control
                // falls through to the floating-point path: 18446744073709551616 becomes a float,
                // which read_u64 then refuses as an invalid type.
                auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
                if (ec == std::errc() && p == literal.data() + literal.size())
                    return Value(v);
            }
        }
        // Fractions, exponents and integers beyond 64 bits become floating point.
        std::string copy(literal);
        char* end = nullptr;
        // strtod needs a terminating null, which a view into the middle of the text does not have;
        // hence the copy.
        double d = std::strtod(copy.c_str(), &end);
        // A literal such as 1e999 overflows to infinity and is refused at its first character,
        // while 1e-999 underflows to a finite value and is accepted.
        if (!std::isfinite(d))
            fail_at("number out of range", start);
        return Value(d);
    }

    // A view of the caller's text, which must stay alive while parsing; decoded strings are copied
    // into the tree.
    std::string_view text_;
    ParseOptions options_;
    // Index of the next unread byte, shared by the parse methods; each leaves it just past what it
    // consumed, or near the offending byte on failure.
    std::size_t pos_ = 0;
};

} // namespace

// Uses a fresh Parser per call, so no state carries over. Malformed text throws Error, and the
// returned tree does not refer back to the text.
Value parse(std::string_view text, ParseOptions options) {
    return Parser(text, options).parse_document();
}

} // namespace tolvane::json
