#pragma once

#include "tolvane/common/base64.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

// Reading the named arguments of a command call from its JSON argument object.
namespace tolvane::app::arguments {

// The reader of one argument type: plain values here, a list of any readable type, and a record that reads
// itself from its field list (`static T read(const json::Value&)`); the command table adds the records read
// by a free function. A reader throws tolvane::Error with the JSON reader's description of the problem. The
// page knows the argument by the type read (commands::argument_type).
template <class T> struct Reader;

template <class T>
requires requires(const json::Value& v) {
    { T::read(v) } -> std::same_as<T>;
}
struct Reader<T> {
    static T read(const json::Value& v) { return T::read(v); }
};

template <class T, class A> struct Reader<std::vector<T, A>> {
    static std::vector<T, A> read(const json::Value& v) {
        std::vector<T, A> out;
        for (const auto& item : json::read_array(v))
            out.push_back(Reader<T>::read(item));
        return out;
    }
};

template <> struct Reader<std::string> {
    static std::string read(const json::Value& v) { return json::read_string(v); }
};
// Passwords, passphrases and recovery texts: never held in a plain string.
template <> struct Reader<SecretString> {
    static SecretString read(const json::Value& v) {
        if (!v.is_string())
            json::fail_invalid_type(v, "a string");
        return SecretString(std::string_view(v.get_ref<const std::string&>()));
    }
};
template <> struct Reader<bool> {
    static bool read(const json::Value& v) { return json::read_bool(v); }
};
template <> struct Reader<std::uint64_t> {
    static std::uint64_t read(const json::Value& v) { return json::read_u64(v); }
};
template <> struct Reader<std::uint32_t> {
    static std::uint32_t read(const json::Value& v) { return json::read_u32(v); }
};
template <> struct Reader<std::uint16_t> {
    static std::uint16_t read(const json::Value& v) { return json::read_u16(v); }
};
template <> struct Reader<json::Value> {
    static json::Value read(const json::Value& v) { return v; }
};
// An array of byte values.
template <> struct Reader<std::vector<unsigned char>> {
    static std::vector<unsigned char> read(const json::Value& v) {
        const auto& items = json::read_array(v);
        std::vector<unsigned char> out;
        out.reserve(items.size());
        for (const auto& item : items)
            out.push_back(json::read_u8(item));
        return out;
    }
};

// Bytes as the page's bridge sends them (PageForm::terminal_input): Base64 text, decoded straight into the
// bytes the command takes. Other callers (the command runner, agents) send an array of byte values.
struct PageBytes {};
template <> struct Reader<PageBytes> {
    static std::vector<unsigned char> read(const json::Value& v) {
        if (!v.is_string())
            return Reader<std::vector<unsigned char>>::read(v);
        auto bytes = base64::decode(v.get_ref<const std::string&>());
        if (!bytes)
            throw Error("expected Base64 text");
        return std::move(*bytes);
    }
};

// A required argument: a missing key fails the call. `Read` names the reader when it is not T's own; it
// gives a T.
template <class T, class Read = T> struct Required {
    using read_type = Read;
    using value_type = T;
    static constexpr bool optional = false;
    std::string_view key;
};

// An optional argument: a missing key and null both read as absent.
template <class T, class Read = T> struct Optional {
    using read_type = Read;
    using value_type = std::optional<T>;
    static constexpr bool optional = true;
    std::string_view key;
};

// "invalid args `KEY` for command `NAME`: REASON", the one sentence of every argument failure.
inline Error invalid(std::string_view key, std::string_view command, const std::string& reason) {
    return Error(format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

inline const json::Value* lookup(const json::Value& args, std::string_view key) {
    if (!args.is_object())
        return nullptr;
    const auto& object = args.get_ref<const json::Value::object_t&>();
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

template <class Spec>
typename Spec::value_type read_one(const Spec& spec, const json::Value& args, std::string_view command) {
    using T = typename Spec::value_type;
    const json::Value* value = lookup(args, spec.key);
    if constexpr (Spec::optional) {
        if (value == nullptr || value->is_null())
            return T{};
    } else if (value == nullptr) {
        throw invalid(spec.key, command, format("command {} missing required key {}", command, spec.key));
    }
    try {
        return T(Reader<typename Spec::read_type>::read(*value));
    } catch (const Error& e) {
        throw Error(invalid(spec.key, command, e.what()).what(), e);
    }
}

// Reads every argument in declaration order; the first one that fails stops the reading.
template <class... Specs>
std::tuple<typename Specs::value_type...> read_all(const std::tuple<Specs...>& specs, const json::Value& args,
                                                   std::string_view command) {
    return std::apply(
        [&](const Specs&... spec) {
            // A braced list evaluates its elements left to right.
            return std::tuple<typename Specs::value_type...>{read_one(spec, args, command)...};
        },
        specs);
}

} // namespace tolvane::app::arguments
