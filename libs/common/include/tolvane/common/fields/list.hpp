#pragma once

// A field list's parts: the keys of a record in writing order, each with the member it fills and how a
// missing key is taken (json_fields.hpp says how to use them).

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

// How a record is read when its schema gives `static constexpr Reading reading(std::type_identity<R>)`. By
// default the object's keys are read in the object's order, each failing as it is met.
struct Reading {
    // Every key is checked before any field is read; the fields are then read in list order.
    bool keys_first = false;
    // The array of the record's values, in list order, is read as well as the object.
    bool sequence = false;
};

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
// Read and written from the list (a schema may read one itself with its own `read`); a form that carries
// no fields takes the object whatever else it holds.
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

// For a static_assert that only fires when its branch is instantiated.
template <class T> inline constexpr bool kNoRule = false;

} // namespace fields_detail

// Whether R is one of `Listed`: the records one schema keeps, which its library writes with one template,
// `template <class W, class R> requires json::OneOf<R, A, B> void write(W&, const R&);`.
template <class R, class... Listed>
concept OneOf = (std::is_same_v<R, Listed> || ...);

template <class S> using ContextOf = typename fields_detail::ContextOf<S>::type;

template <class S, class R> constexpr Reading reading_of() {
    if constexpr (requires { S::reading(std::type_identity<R>{}); })
        return S::reading(std::type_identity<R>{});
    else
        return {};
}

template <class S, class R> inline constexpr auto kShape = S::shape(std::type_identity<R>{});
template <class S, class R> inline constexpr auto kTagged = S::tagged(std::type_identity<R>{});

template <class S, class R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kShape<S, R>.fields)>;

// The keys of a record in writing order.
template <class S, class R> constexpr std::array<std::string_view, kFieldCount<S, R>> keys_of() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      kShape<S, R>.fields);
}

} // namespace tolvane::json
