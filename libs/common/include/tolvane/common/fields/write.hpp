#pragma once

// Writing a record from its field list: its keys in list order, compactly, into any of the JSON writers.

#include "tolvane/common/fields/list.hpp"

namespace tolvane::json {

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
    } else if constexpr (NamedBeside<T> &&
                         requires { page_record(std::type_identity<T>{}).write(w, &value); }) {
        page_record(std::type_identity<T>{}).write(w, &value);
    } else if constexpr (requires { w.raw(value.to_json()); }) {
        w.raw(value.to_json());
    } else {
        static_assert(fields_detail::kNoRule<T>,
                      "a field of this type needs a field list, a write, or a to_json");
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

} // namespace tolvane::json
