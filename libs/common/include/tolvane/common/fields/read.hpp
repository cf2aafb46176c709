#pragma once

// Reading a record from its field list. By default the keys are read in the object's order (an unknown key
// or a wrongly typed value fails as it is met), then the first missing required key in field order fails;
// a record read `keys_first` (see Reading) checks every key before it reads its fields in list order.
// Optional fields read null and a missing key alike; defaulted fields keep their default only when the key
// is missing. A schema whose values may be secrets names a wrong secret text, flag, record or tag its own way
// with `static Error invalid_type(const Value&, std::string_view expected)`.

#include "tolvane/common/error.hpp"
#include "tolvane/common/fields/list.hpp"
#include "tolvane/common/format.hpp"

#include <algorithm>

namespace tolvane::json {

template <class S, class R> R read_record(const Value& value);
template <class S, class R> R read_tagged(const Value& value);

template <class S> [[noreturn]] void fail_type(const Value& value, std::string_view expected) {
    if constexpr (requires {
                      { S::invalid_type(value, expected) } -> std::same_as<Error>;
                  })
        throw S::invalid_type(value, expected);
    else
        fail_invalid_type(value, expected);
}

// The schema's own `read` of a type comes first, then the rules for listed records and plain values.
template <class S, class T> T read_value(const Value& value) {
    using namespace fields_detail;
    if constexpr (requires { S::read(std::type_identity<T>{}, value); }) {
        return S::read(std::type_identity<T>{}, value);
    } else if constexpr (Shaped<S, T>) {
        return read_record<S, T>(value);
    } else if constexpr (TaggedBy<S, T>) {
        return read_tagged<S, T>(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(value);
    } else if constexpr (std::is_same_v<T, SecretString>) {
        if (!value.is_string())
            fail_type<S>(value, "a string");
        return SecretString(std::string_view(value.get_ref<const std::string&>()));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean())
            fail_type<S>(value, "a boolean");
        return value.get<bool>();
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
        static_assert(kNoRule<T>,
                      "a field of this type needs a field list, a from_json, or its schema's read");
    }
}

namespace fields_detail {

template <class S, class R, class F>
void read_member(R& out, const F& field, const Value& value, json::ContextOf<S>& context) {
    if constexpr (requires { S::read_into(out.*field.member, value, context); })
        S::read_into(out.*field.member, value, context);
    else
        out.*field.member = read_value<S, typename F::Type>(value);
}

// The keys of `fields`, after `tag` when there is one (a tagged record's form).
template <class Fields> auto keys_after(std::string_view tag, const Fields& fields) {
    return std::apply(
        [&](const auto&... f) {
            return std::array<std::string_view, sizeof...(f) + 1>{tag, f.key...};
        },
        fields);
}

// Reads `fields` from `object` keys first: every key must be one of `keys`, then each field in list order.
template <class S, class R, class Fields>
void read_keys_first(R& out, const Value::object_t& object, const Fields& fields,
                     std::span<const std::string_view> keys, json::ContextOf<S>& context) {
    for (const auto& entry : object)
        if (std::find(keys.begin(), keys.end(), entry.first) == keys.end())
            throw Error(unknown_field_message(entry.first, keys));
    auto one = [&](const auto& field) {
        auto it = object.find(field.key);
        if (it != object.end())
            read_member<S>(out, field, it->second, context);
        else if (field.need == Need::Required)
            throw Error(format("missing field `{}`", field.key));
    };
    std::apply([&](const auto&... field) { (one(field), ...); }, fields);
}

// Reads `fields` from `object` in the object's order, leaving out the key `skip`.
template <class S, class R, class Fields>
void read_in_object_order(R& out, const Value::object_t& object, const Fields& fields,
                          std::span<const std::string_view> keys, std::string_view skip,
                          json::ContextOf<S>& context) {
    constexpr std::size_t n = std::tuple_size_v<Fields>;
    std::array<bool, n> seen{};
    for (const auto& entry : object) {
        // Named apart: clang before 16 cannot capture a structured binding in the lambda below.
        const std::string& key = entry.first;
        const Value& item = entry.second;
        if (!skip.empty() && key == skip)
            continue;
        bool known = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto one = [&](auto index) {
                constexpr std::size_t i = decltype(index)::value;
                if (known || std::get<i>(fields).key != key)
                    return;
                known = seen[i] = true;
                read_member<S>(out, std::get<i>(fields), item, context);
            };
            (one(std::integral_constant<std::size_t, I>{}), ...);
        }
        (std::make_index_sequence<n>{});
        if (!known)
            throw Error(unknown_field_message(key, keys));
    }
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
            ((!seen[i++] && field.need == Need::Required
                  ? throw Error(format("missing field `{}`", field.key))
                  : void()),
             ...);
        },
        fields);
}

template <class S, class R, class Fields>
void read_form_fields(R& out, const Value::object_t& object, std::string_view tag, const Fields& fields,
                      bool keys_first, json::ContextOf<S>& context) {
    if constexpr (std::tuple_size_v < Fields >> 0) {
        const auto keys = keys_after(tag, fields);
        if (keys_first)
            read_keys_first<S>(out, object, fields, keys, context);
        else
            read_in_object_order<S>(out, object, fields, std::span(keys).subspan(1), tag, context);
    }
}

template <class... C>
constexpr std::array<std::string_view, sizeof...(C)> tags_of(const std::tuple<C...>& cases) {
    return std::apply(
        [](const C&... form) { return std::array<std::string_view, sizeof...(C)>{form.tag...}; }, cases);
}

// A form held in the record's std::variant: the record is made from the form it read.
template <class S, class R, class M, class A>
R read_form(M R::*member, std::string_view tag, const Alternative<A>&, const Value::object_t& object,
            bool keys_first, json::ContextOf<S>& context) {
    A form{};
    read_form_fields<S>(form, object, tag, kShape<S, A>.fields, keys_first, context);
    if constexpr (std::is_default_constructible_v<R>) {
        R out{};
        out.*member = std::move(form);
        return out;
    } else {
        return R{M(std::move(form))};
    }
}
// A form told by the record's kind: the kind is set and the form's fields read into the record.
template <class S, class R, class M, class V, class Fields>
R read_form(M R::*member, std::string_view tag, const When<V, Fields>& form, const Value::object_t& object,
            bool keys_first, json::ContextOf<S>& context) {
    R out{};
    out.*member = form.value;
    read_form_fields<S>(out, object, tag, form.fields, keys_first, context);
    return out;
}

} // namespace fields_detail

// Reads the fields of `value` into `out`. `skip` names a key read elsewhere (the tag of a variant).
template <class S, class R>
void read_fields(R& out, const Value& value, ContextOf<S>& context, std::string_view skip = {}) {
    if (!value.is_object())
        fail_type<S>(value, kShape<S, R>.name);
    const auto& object = value.get_ref<const Value::object_t&>();
    static constexpr auto keys = keys_of<S, R>();
    if constexpr (reading_of<S, R>().keys_first)
        fields_detail::read_keys_first<S>(out, object, kShape<S, R>.fields, keys, context);
    else
        fields_detail::read_in_object_order<S>(out, object, kShape<S, R>.fields, keys, skip, context);
}

// Reads the array of a record's values in list order (Reading::sequence).
template <class S, class R> void read_sequence(R& out, const Value::array_t& items, ContextOf<S>& context) {
    constexpr std::size_t n = kFieldCount<S, R>;
    if (items.size() != n)
        throw Error(
            format("invalid length {}, expected {} with {} elements", items.size(), kShape<S, R>.name, n));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fields_detail::read_member<S>(out, std::get<I>(kShape<S, R>.fields), items[I], context), ...);
    }
    (std::make_index_sequence<n>{});
}

template <class S, class R> R read_record(const Value& value) {
    R out{};
    ContextOf<S> context{};
    if constexpr (reading_of<S, R>().sequence) {
        if (value.is_array()) {
            read_sequence<S>(out, value.get_ref<const Value::array_t&>(), context);
            return out;
        }
    }
    read_fields<S>(out, value, context);
    return out;
}

// Reads a record of several forms (json::tagged): the tag names the form, whose fields are then read.
template <class S, class R> R read_tagged(const Value& value) {
    constexpr auto& tagged = kTagged<S, R>;
    if (!value.is_object())
        fail_type<S>(value, format("internally tagged enum {}", tagged.name));
    const Value::object_t& object = value.get_ref<const Value::object_t&>();
    const Value::object_t::const_iterator tag = object.find(tagged.key);
    if (tag == object.end())
        throw Error(format("missing field `{}`", tagged.key));
    if (!tag->second.is_string())
        fail_type<S>(tag->second, "a string");
    const std::string& name = tag->second.get_ref<const std::string&>();
    std::optional<R> out;
    ContextOf<S> context{};
    std::apply(
        [&](const auto&... form) {
            auto one = [&](const auto& f) {
                if (!out && f.tag == name)
                    out.emplace(fields_detail::read_form<S>(tagged.member, tagged.key, f, object,
                                                            reading_of<S, R>().keys_first, context));
            };
            (one(form), ...);
        },
        tagged.cases);
    if (!out) {
        static constexpr auto tags = fields_detail::tags_of(kTagged<S, R>.cases);
        throw Error(unknown_variant_message(name, std::span<const std::string_view>(tags)));
    }
    return std::move(*out);
}

} // namespace tolvane::json
