#pragma once

// Reading a record from its field list: keys in the object's order (an unknown key or a wrongly typed value
// fails as it is met), then the first missing required key in field order fails; optional fields read null
// and a missing key alike; defaulted fields keep their default only when the key is missing.

#include "tolvane/common/error.hpp"
#include "tolvane/common/fields/list.hpp"
#include "tolvane/common/format.hpp"

namespace tolvane::json {

template <class S, class R> R read_record(const Value& value);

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
    } else if constexpr (requires { S::read(std::type_identity<T>{}, value); }) {
        return S::read(std::type_identity<T>{}, value);
    } else {
        static_assert(kNoRule<T>,
                      "a field of this type needs a field list, a from_json, or its schema's read");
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

} // namespace tolvane::json
