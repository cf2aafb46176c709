#pragma once

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// Records read and written from one field list each: its keys in writing order, each with the member it
// fills and how a missing key is taken. Readers take keys in the object's order (an unknown key or a wrongly
// typed value fails as it is met), then the first missing required key in field order fails; optional fields
// read null and a missing key alike; defaulted fields keep their default only when the key is missing.
//
// The page's TypeScript interfaces are printed from the same lists (page_interface).
//
// The lists of one boundary live in a schema: a type with a constexpr `shape(std::type_identity<R>)` per
// record. Texts, booleans, integers, optional values, lists, shaped records and records with their own
// `from_json` and `to_json` or `write` are known here; the schema reads and writes any other type with
// `read(std::type_identity<T>, const Value&)` and `write(W&, const T&)`. A schema that declares a `Context`
// (one per record read) may take a field itself with `read_into(T&, const Value&, Context&)`, to read it
// after the record's other fields.
namespace tolvane::json {

enum class Need { Required, Optional, Defaulted };
// Whether the writer leaves the key out when the field holds nothing (an empty text, an absent value).
enum class Empty { Written, LeftOut };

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

    constexpr Field as_page_type(std::string_view type) const {
        Field out = *this;
        out.page_type = type;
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

namespace fields_detail {

template <class S, class R>
concept Shaped = requires {
    S::shape(std::type_identity<R>{});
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

template <class T>
concept Text = std::is_same_v<T, std::string> || std::is_same_v<T, SecretString>;

template <class T>
concept SelfRead = requires(const Value& v) {
    { T::from_json(v) } -> std::same_as<T>;
};

} // namespace fields_detail

template <class S> using ContextOf = typename fields_detail::ContextOf<S>::type;

template <class S, class R> inline constexpr auto kShape = S::shape(std::type_identity<R>{});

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

template <class S, class W, class T> void write_value(W& w, const T& value) {
    using namespace fields_detail;
    if constexpr (Shaped<S, T>) {
        w.begin_object();
        write_fields<S>(w, value);
        w.end_object();
    } else if constexpr (Text<T>) {
        w.string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_unsigned_v<T>) {
        w.unsigned_int(value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        w.signed_int(value);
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
    } else if constexpr (requires { S::write(w, value); }) {
        S::write(w, value);
    } else if constexpr (requires { value.write(w); }) {
        value.write(w);
    } else {
        w.raw(value.to_json());
    }
}

// The fields of `record` in list order, inside an object the caller opened.
template <class S, class W, class R> void write_fields(W& w, const R& record) {
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                const auto& value = record.*f.member;
                if (f.empty == Empty::LeftOut && holds_nothing(value))
                    return;
                w.key(f.key);
                write_value<S>(w, value);
            };
            (one(field), ...);
        },
        kShape<S, R>.fields);
}

template <class S, class W, class R> void write_record(W& w, const R& record) {
    write_value<S>(w, record);
}

// ---- the page's types ----

template <class S, class R> constexpr std::string_view page_name() {
    if constexpr (requires { S::page_name(std::type_identity<R>{}); }) {
        return S::page_name(std::type_identity<R>{});
    } else {
        std::string_view name = kShape<S, R>.name;
        constexpr std::string_view prefix = "struct ";
        return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
    }
}

// The TypeScript type of a value of T: texts "string", booleans "boolean", integers "number", an optional
// value "T | null", a list "T[]", a shaped record its page name (the shape's without "struct ", unless the
// schema names it with `page_name(std::type_identity<R>)`); any other type the schema's
// `page_type(std::type_identity<T>)`.
template <class S, class T> std::string page_type() {
    using namespace fields_detail;
    if constexpr (Shaped<S, T>) {
        return std::string(page_name<S, T>());
    } else if constexpr (Text<T>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_integral_v<T>) {
        return "number";
    } else if constexpr (IsOptional<T>::value) {
        return page_type<S, typename T::value_type>() + " | null";
    } else if constexpr (IsList<T>::value) {
        std::string item = page_type<S, typename T::value_type>();
        return item.find(' ') == std::string::npos ? item + "[]" : "(" + item + ")[]";
    } else {
        return std::string(S::page_type(std::type_identity<T>{}));
    }
}

// "export interface NAME {\n  key: type;\n ...}\n" for record R, its keys in writing order. A key the writer
// may leave out is optional ("key?:").
template <class S, class R> std::string page_interface() {
    std::string out = "export interface " + std::string(page_name<S, R>()) + " {\n";
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                using T = typename std::remove_cvref_t<decltype(f)>::Type;
                out += "  " + std::string(f.key) + (f.empty == Empty::LeftOut ? "?: " : ": ");
                out += f.page_type.empty() ? page_type<S, T>() : std::string(f.page_type);
                if (!f.page_type.empty() && fields_detail::IsOptional<T>::value)
                    out += " | null";
                out += ";\n";
            };
            (one(field), ...);
        },
        kShape<S, R>.fields);
    return out + "}\n";
}

} // namespace tolvane::json
