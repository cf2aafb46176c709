#pragma once

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// Records read and written from one field list each: its keys in writing order, each with the member it
// fills and how a missing key is taken. Readers take keys in the object's order (an unknown key or a wrongly
// typed value fails as it is met), then the first missing required key in field order fails; optional fields
// read null and a missing key alike; defaulted fields keep their default only when the key is missing.
//
// The page's TypeScript declarations are printed from the same lists (page_interface, PageDeclarations).
//
// The lists of one boundary live in a schema: a type with a constexpr `shape(std::type_identity<R>)` per
// record, and `tagged(std::type_identity<R>)` per record that takes one of several forms (see tagged).
// Texts, booleans, integers, null, optional values, lists, tuples, shaped records and records with their own
// `from_json` and `to_json` or `write` are known here; the schema reads and writes any other type with
// `read(std::type_identity<T>, const Value&)` and `write(W&, const T&)`. A record whose list another schema
// keeps (another library's or area's) is written by its own `write(W&, const R&)` and named by its
// `page_record(std::type_identity<R>)` (see PageRecord), both found beside it. A schema that declares a
// `Context` (one per record read) may take a field itself with `read_into(T&, const Value&, Context&)`, to
// read it after the record's other fields.
namespace tolvane::json {

enum class Need { Required, Optional, Defaulted };
// Whether the writer leaves the key out when the field holds nothing (an empty text, an absent value).
enum class Empty { Written, LeftOut };

// A text that holds one of a few fixed values, as the page knows it: the union of their literals, under
// `name` when the page refers to it by name (then declared once among its types), else written out in place.
struct Words {
    std::string_view name;
    std::span<const std::string_view> values;

    bool has(std::string_view value) const noexcept {
        for (std::string_view known : values)
            if (known == value)
                return true;
        return false;
    }
};

template <class R, class T> struct Field {
    using Type = T;
    std::string_view key;
    T R::*member;
    Need need = Need::Required;
    Empty empty = Empty::Written;
    // The value's type as the page reads it (TypeScript), where the C++ type says less (a text of a few
    // values); for an optional field the type of a present value. Empty: taken from the C++ type (see
    // page_type).
    std::string_view page_type = {};
    // The values a text field holds (as_words), instead of page_type.
    const Words* words = nullptr;

    constexpr Field as_page_type(std::string_view type) const {
        Field out = *this;
        out.page_type = type;
        return out;
    }
    constexpr Field as_words(const Words& values) const {
        Field out = *this;
        out.words = &values;
        return out;
    }
};
template <class R, class T> Field(std::string_view, T R::*) -> Field<R, T>;
template <class R, class T> Field(std::string_view, T R::*, Need) -> Field<R, T>;
template <class R, class T> Field(std::string_view, T R::*, Need, Empty) -> Field<R, T>;

// A record's name in read errors ("struct Host") and its fields.
template <class Fields> struct Shape {
    std::string_view name;
    Fields fields;
};
template <class... F> constexpr Shape<std::tuple<F...>> shape(std::string_view name, F... fields) {
    return {name, std::tuple<F...>{fields...}};
}
// For lists put together from shared parts with std::tuple_cat.
template <class... F>
constexpr Shape<std::tuple<F...>> shape_of(std::string_view name, std::tuple<F...> fields) {
    return {name, fields};
}

// A record that takes one of several forms, written as one object: the tag key with the form's name first,
// then the form's fields. `member` is either the record's std::variant, each case `alternative<A>(tag)` for
// an alternative A with a shape of its own, or the record's kind, each case `when(kind, tag, fields...)`
// with the fields of the record that form carries. The page knows it as the union of the forms, by `name`.
// Written from the list; a schema that reads one does so with its own `read`.
template <class A> struct Alternative { std::string_view tag; };
template <class V, class Fields> struct When {
    V value;
    std::string_view tag;
    Fields fields;
};
template <class R, class M, class Cases> struct Tagged {
    std::string_view name;
    std::string_view key;
    M R::*member;
    Cases cases;
};
template <class A> constexpr Alternative<A> alternative(std::string_view tag) {
    return {tag};
}
template <class V, class... F>
constexpr When<V, std::tuple<F...>> when(V value, std::string_view tag, F... fields) {
    return {value, tag, std::tuple<F...>{fields...}};
}
template <class R, class M, class... C>
constexpr Tagged<R, M, std::tuple<C...>> tagged(std::string_view name, std::string_view key, M R::*member,
                                                C... cases) {
    return {name, key, member, std::tuple<C...>{cases...}};
}

namespace fields_detail {

template <class S, class R>
concept Shaped = requires {
    S::shape(std::type_identity<R>{});
};

template <class S, class R>
concept TaggedBy = requires {
    S::tagged(std::type_identity<R>{});
};

template <class S> struct ContextOf {
    struct type {};
};
template <class S>
requires requires {
    typename S::Context;
}
struct ContextOf<S> {
    using type = typename S::Context;
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsList : std::false_type {};
template <class T, class A> struct IsList<std::vector<T, A>> : std::true_type {};
template <class T> struct IsTuple : std::false_type {};
template <class... T> struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class A, class B> struct IsTuple<std::pair<A, B>> : std::true_type {};
template <class T> struct AsTuple { using type = T; };
template <class A, class B> struct AsTuple<std::pair<A, B>> { using type = std::tuple<A, B>; };

template <class T>
concept Text = std::is_same_v<T, std::string> || std::is_same_v<T, SecretString>;

template <class T>
concept SelfRead = requires(const Value& v) {
    { T::from_json(v) } -> std::same_as<T>;
};

// A record another schema keeps the list of, written by its own `write` beside it.
template <class W, class T>
concept WrittenBeside = requires(W& w, const T& value) {
    write(w, value);
};

// A record another schema keeps the list of, named by its `page_record` beside it.
template <class T>
concept NamedBeside = requires {
    page_record(std::type_identity<T>{});
};

} // namespace fields_detail

template <class S> using ContextOf = typename fields_detail::ContextOf<S>::type;

template <class S, class R> inline constexpr auto kShape = S::shape(std::type_identity<R>{});
template <class S, class R> inline constexpr auto kTagged = S::tagged(std::type_identity<R>{});

template <class S, class R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kShape<S, R>.fields)>;

// The keys of a record in writing order.
template <class S, class R> constexpr std::array<std::string_view, kFieldCount<S, R>> keys_of() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      kShape<S, R>.fields);
}

template <class S, class R> R read_record(const Value& value);

// ---- reading ----

template <class S, class T> T read_value(const Value& value) {
    using namespace fields_detail;
    if constexpr (Shaped<S, T>) {
        return read_record<S, T>(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(value);
    } else if constexpr (std::is_same_v<T, SecretString>) {
        if (!value.is_string())
            fail_invalid_type(value, "a string");
        return SecretString(std::string_view(value.get_ref<const std::string&>()));
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(value);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return read_u8(value);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return read_u16(value);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return read_u32(value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_u64(value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return read_i64(value);
    } else if constexpr (IsOptional<T>::value) {
        if (value.is_null())
            return std::nullopt;
        return read_value<S, typename T::value_type>(value);
    } else if constexpr (IsList<T>::value) {
        const auto& items = read_array(value);
        T out;
        out.reserve(items.size());
        for (const auto& item : items)
            out.push_back(read_value<S, typename T::value_type>(item));
        return out;
    } else if constexpr (SelfRead<T>) {
        return T::from_json(value);
    } else {
        return S::read(std::type_identity<T>{}, value);
    }
}

template <class S, class R> struct FieldReader {
    std::string_view key;
    Need need;
    void (*read)(R&, const Value&, ContextOf<S>&);
};

template <class S, class R, std::size_t I>
void read_field(R& out, const Value& value, ContextOf<S>& context) {
    constexpr auto& field = std::get<I>(kShape<S, R>.fields);
    using T = typename std::remove_cvref_t<decltype(field)>::Type;
    if constexpr (requires { S::read_into(out.*field.member, value, context); })
        S::read_into(out.*field.member, value, context);
    else
        out.*field.member = read_value<S, T>(value);
}

template <class S, class R, std::size_t... I> constexpr auto field_readers(std::index_sequence<I...>) {
    return std::array<FieldReader<S, R>, sizeof...(I)>{
        FieldReader<S, R>{std::get<I>(kShape<S, R>.fields).key, std::get<I>(kShape<S, R>.fields).need,
                          &read_field<S, R, I>}...};
}

template <class S, class R>
inline constexpr std::array<FieldReader<S, R>, kFieldCount<S, R>>
    kReaders = field_readers<S, R>(std::make_index_sequence<kFieldCount<S, R>>{});

// Reads the fields of `value` into `out`. `skip` names a key read elsewhere (the tag of a variant).
template <class S, class R>
void read_fields(R& out, const Value& value, ContextOf<S>& context, std::string_view skip = {}) {
    if (!value.is_object())
        fail_invalid_type(value, kShape<S, R>.name);
    constexpr std::size_t n = kFieldCount<S, R>;
    std::array<bool, n> seen{};
    for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        if (!skip.empty() && key == skip)
            continue;
        std::size_t i = 0;
        while (i < n && kReaders<S, R>[i].key != key)
            ++i;
        if (i == n) {
            static constexpr auto keys = keys_of<S, R>();
            throw Error(unknown_field_message(key, std::span<const std::string_view>(keys)));
        }
        seen[i] = true;
        kReaders<S, R>[i].read(out, item, context);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!seen[i] && kReaders<S, R>[i].need == Need::Required)
            throw Error(format("missing field `{}`", kReaders<S, R>[i].key));
}

template <class S, class R> R read_record(const Value& value) {
    R out{};
    ContextOf<S> context{};
    read_fields<S>(out, value, context);
    return out;
}

// ---- writing ----

// Only texts and optional values can hold nothing.
template <class T> bool holds_nothing(const T& value) {
    if constexpr (fields_detail::IsOptional<T>::value)
        return !value;
    else if constexpr (fields_detail::Text<T>)
        return value.empty();
    else
        return false;
}

template <class S, class W, class R> void write_fields(W& w, const R& record);
template <class S, class W, class R> void write_tagged(W& w, const R& record);

template <class S, class W, class T> void write_value(W& w, const T& value) {
    using namespace fields_detail;
    if constexpr (Shaped<S, T>) {
        w.begin_object();
        write_fields<S>(w, value);
        w.end_object();
    } else if constexpr (TaggedBy<S, T>) {
        write_tagged<S>(w, value);
    } else if constexpr (Text<T>) {
        w.string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_unsigned_v<T>) {
        w.unsigned_int(value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        w.signed_int(value);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        w.null();
    } else if constexpr (IsOptional<T>::value) {
        if (value)
            write_value<S>(w, *value);
        else
            w.null();
    } else if constexpr (IsList<T>::value) {
        w.begin_array();
        for (const auto& item : value)
            write_value<S>(w, item);
        w.end_array();
    } else if constexpr (IsTuple<T>::value) {
        w.begin_array();
        std::apply([&](const auto&... item) { (write_value<S>(w, item), ...); }, value);
        w.end_array();
    } else if constexpr (requires { S::write(w, value); }) {
        S::write(w, value);
    } else if constexpr (requires { value.write(w); }) {
        value.write(w);
    } else if constexpr (WrittenBeside<W, T>) {
        write(w, value);
    } else {
        w.raw(value.to_json());
    }
}

// The fields of `fields` (a tuple of Field) of `record`, in order, inside an object the caller opened.
template <class S, class W, class R, class Fields>
void write_field_list(W& w, const R& record, const Fields& fields) {
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                const auto& value = record.*f.member;
                if (f.empty == Empty::LeftOut && holds_nothing(value))
                    return;
                w.key(f.key);
                write_value<S>(w, value);
            };
            (one(field), ...);
        },
        fields);
}

// The fields of `record` in list order, inside an object the caller opened.
template <class S, class W, class R> void write_fields(W& w, const R& record) {
    write_field_list<S>(w, record, kShape<S, R>.fields);
}

namespace fields_detail {

// Writes the tag and the fields of the form `record` has, if it is this case's; whether it was.
template <class S, class W, class R, class T, class A>
bool write_case(W& w, const R& record, const T& tagged, const Alternative<A>& form) {
    const A* alternative = std::get_if<A>(&(record.*tagged.member));
    if (alternative == nullptr)
        return false;
    w.key(tagged.key).string(form.tag);
    write_fields<S>(w, *alternative);
    return true;
}
template <class S, class W, class R, class T, class V, class Fields>
bool write_case(W& w, const R& record, const T& tagged, const When<V, Fields>& form) {
    if (!(record.*tagged.member == form.value))
        return false;
    w.key(tagged.key).string(form.tag);
    write_field_list<S>(w, record, form.fields);
    return true;
}

} // namespace fields_detail

// The object of a tagged record: the tag of its form, then that form's fields.
template <class S, class W, class R> void write_tagged(W& w, const R& record) {
    constexpr auto& tagged = kTagged<S, R>;
    w.begin_object();
    std::apply([&](const auto&... form) { (fields_detail::write_case<S>(w, record, tagged, form) || ...); },
               tagged.cases);
    w.end_object();
}

template <class S, class W, class R> void write_record(W& w, const R& record) {
    write_value<S>(w, record);
}

// The record as a JSON text of its own; `Text` a wiping buffer such as SecretString where it holds a secret.
template <class S, class Text = std::string, class R> Text record_text(const R& record) {
    Text out;
    BasicWriter<Text> writer(out);
    write_record<S>(writer, record);
    return out;
}

// A schema of no lists of its own: for values made of plain values and records written beside them (a
// reply that is a list or a pair of such records).
struct Plain {};

// ---- the page's types ----

template <class S, class R> constexpr std::string_view page_name() {
    if constexpr (requires { S::page_name(std::type_identity<R>{}); }) {
        return S::page_name(std::type_identity<R>{});
    } else {
        std::string_view name;
        if constexpr (fields_detail::TaggedBy<S, R>)
            name = kTagged<S, R>.name;
        else
            name = kShape<S, R>.name;
        constexpr std::string_view prefix = "struct ";
        return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
    }
}

// "\"a\" | \"b\"": the literals of `words`.
inline std::string words_union(const Words& words) {
    std::string out;
    for (std::string_view value : words.values) {
        if (!out.empty())
            out += " | ";
        append_quoted(out, value);
    }
    return out;
}

// The TypeScript type of a value of T: texts "string", booleans "boolean", integers "number", null "null",
// an optional value "T | null", a list "T[]", a tuple "[A, B]", a shaped or tagged record its page name (the
// shape's without "struct ", unless the schema names it with `page_name(std::type_identity<R>)`), a record
// of another schema the name its `page_record` gives; any other type the schema's
// `page_type(std::type_identity<T>)`, a type the page declares itself.
template <class S, class T> std::string page_type() {
    using namespace fields_detail;
    if constexpr (Shaped<S, T> || TaggedBy<S, T>) {
        return std::string(page_name<S, T>());
    } else if constexpr (Text<T>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_integral_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return "null";
    } else if constexpr (IsOptional<T>::value) {
        return page_type<S, typename T::value_type>() + " | null";
    } else if constexpr (IsList<T>::value) {
        std::string item = page_type<S, typename T::value_type>();
        return item.find(' ') == std::string::npos ? item + "[]" : "(" + item + ")[]";
    } else if constexpr (IsTuple<T>::value) {
        std::string out;
        [&]<class... E>(std::type_identity<std::tuple<E...>>) {
            ((out += (out.empty() ? "" : ", ") + page_type<S, std::remove_cvref_t<E>>()), ...);
        }(std::type_identity<typename AsTuple<T>::type>{});
        return "[" + out + "]";
    } else if constexpr (requires { S::page_type(std::type_identity<T>{}); }) {
        return std::string(S::page_type(std::type_identity<T>{}));
    } else {
        static_assert(NamedBeside<T>, "a type the page reads needs a field list (or the schema's page_type)");
        return std::string(page_record(std::type_identity<T>{}).name());
    }
}

// The page's type of one field: its words, its page_type or the C++ type's.
template <class S, class F> std::string field_page_type(const F& f) {
    using T = typename F::Type;
    std::string type;
    if (f.words != nullptr)
        type = f.words->name.empty() ? words_union(*f.words) : std::string(f.words->name);
    else if (!f.page_type.empty())
        type = std::string(f.page_type);
    else
        return page_type<S, T>();
    if constexpr (fields_detail::IsOptional<T>::value)
        type += " | null";
    return type;
}

// "key: type" of each field of `fields`; a key the writer may leave out is optional ("key?:").
template <class S, class Fields> std::vector<std::string> page_members(const Fields& fields) {
    std::vector<std::string> out;
    std::apply(
        [&](const auto&... field) {
            ((out.push_back(std::string(field.key) + (field.empty == Empty::LeftOut ? "?: " : ": ") +
                            field_page_type<S>(field))),
             ...);
        },
        fields);
    return out;
}

// "export interface NAME {\n  key: type;\n ...}\n" for record R, its keys in writing order.
template <class S, class R> std::string page_interface() {
    std::string out = "export interface " + std::string(page_name<S, R>()) + " {\n";
    for (const auto& member : page_members<S>(kShape<S, R>.fields))
        out += "  " + member + ";\n";
    return out + "}\n";
}

namespace fields_detail {

template <class S, class A> std::vector<std::string> case_members(const Alternative<A>&) {
    return page_members<S>(kShape<S, A>.fields);
}
template <class S, class V, class Fields> std::vector<std::string> case_members(const When<V, Fields>& form) {
    return page_members<S>(form.fields);
}

} // namespace fields_detail

// "export type NAME =\n  | { tag: \"a\"; key: type }\n ...;\n" for tagged record R, a line per form.
template <class S, class R> std::string page_union() {
    constexpr auto& tagged = kTagged<S, R>;
    std::string out = "export type " + std::string(page_name<S, R>()) + " =";
    std::apply(
        [&](const auto&... form) {
            auto one = [&](const auto& f) {
                std::string line = "{ " + std::string(tagged.key) + ": ";
                append_quoted(line, f.tag);
                for (const auto& member : fields_detail::case_members<S>(f))
                    line += "; " + member;
                out += "\n  | " + line + " }";
            };
            (one(form), ...);
        },
        tagged.cases);
    return out + ";\n";
}

// The page's declarations of the types some replies reach: each record's interface, each tagged record's
// union and each named word list, once, in the order first reached. Two different declarations under one
// name are refused: the page could not tell them apart.
class PageDeclarations {
public:
    // Adds `text` under `name`; false when it is there already.
    bool add(std::string_view name, std::string text) {
        for (const auto& [known, declared] : entries_) {
            if (known != name)
                continue;
            if (declared != text)
                throw Error(format("Two different page types are named {}", name));
            return false;
        }
        entries_.emplace_back(std::string(name), std::move(text));
        return true;
    }
    bool declares(std::string_view name) const {
        for (const auto& entry : entries_)
            if (entry.first == name)
                return true;
        return false;
    }
    // The declarations, a blank line between two.
    std::string text() const {
        std::string out;
        for (const auto& entry : entries_)
            out += (out.empty() ? "" : "\n") + entry.second;
        return out;
    }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

template <class S, class T> void declare_reached(PageDeclarations& out);

namespace fields_detail {

template <class S, class Fields> void declare_fields(const Fields& fields, PageDeclarations& out) {
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                using T = typename std::remove_cvref_t<decltype(f)>::Type;
                if (f.words != nullptr) {
                    if (!f.words->name.empty())
                        out.add(f.words->name, "export type " + std::string(f.words->name) + " = " +
                                                   words_union(*f.words) + ";\n");
                } else if (f.page_type.empty()) {
                    declare_reached<S, T>(out);
                }
            };
            (one(field), ...);
        },
        fields);
}

template <class S, class A> void declare_case(const Alternative<A>&, PageDeclarations& out) {
    declare_fields<S>(kShape<S, A>.fields, out);
}
template <class S, class V, class Fields>
void declare_case(const When<V, Fields>& form, PageDeclarations& out) {
    declare_fields<S>(form.fields, out);
}

} // namespace fields_detail

// Declares T when it is a record or a word list, and whatever its fields reach; a plain value declares
// nothing, nor does a type the page declares itself (the schema's page_type).
template <class S, class T> void declare_reached(PageDeclarations& out) {
    using namespace fields_detail;
    if constexpr (Shaped<S, T>) {
        if (out.add(page_name<S, T>(), page_interface<S, T>()))
            declare_fields<S>(kShape<S, T>.fields, out);
    } else if constexpr (TaggedBy<S, T>) {
        if (out.add(page_name<S, T>(), page_union<S, T>()))
            std::apply([&](const auto&... form) { (declare_case<S>(form, out), ...); }, kTagged<S, T>.cases);
    } else if constexpr (IsOptional<T>::value || IsList<T>::value) {
        declare_reached<S, typename T::value_type>(out);
    } else if constexpr (IsTuple<T>::value) {
        [&]<class... E>(std::type_identity<std::tuple<E...>>) {
            (declare_reached<S, std::remove_cvref_t<E>>(out), ...);
        }(std::type_identity<typename AsTuple<T>::type>{});
    } else if constexpr (!requires { S::page_type(std::type_identity<T>{}); } && NamedBeside<T>) {
        page_record(std::type_identity<T>{}).declare(out);
    }
}

// How the page knows a record whose field list another schema keeps: its name and its declarations. Made
// only from a field list, so a name handed out this way always stands for a list the page's types are
// printed from. A record offers it beside its writer as `PageRecord page_record(std::type_identity<R>)`,
// defined where its schema is: `return PageRecord::of<Schema, R>();`.
class PageRecord {
public:
    template <class S, class R>
    requires(fields_detail::Shaped<S, R> || fields_detail::TaggedBy<S, R>) static PageRecord of() {
        return PageRecord(page_name<S, R>(), &declare_reached<S, R>);
    }

    std::string_view name() const noexcept { return name_; }
    // Declares the record and what it reaches.
    void declare(PageDeclarations& out) const { declare_(out); }

private:
    PageRecord(std::string_view name, void (*declare)(PageDeclarations&))
        : name_(name)
        , declare_(declare) {}

    std::string_view name_;
    void (*declare_)(PageDeclarations&);
};

} // namespace tolvane::json
