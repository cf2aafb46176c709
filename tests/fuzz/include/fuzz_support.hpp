#pragma once

// Shared by the fuzz targets. A reader may refuse input only with tolvane::Error: any other exception
// escapes LLVMFuzzerTestOneInput and libFuzzer reports it, as it reports a trap for a broken property.

#include "tolvane/common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property of the reader does not hold.
[[noreturn]] inline void fault() {
    __builtin_trap();
}

inline void require(bool holds) {
    if (!holds)
        fault();
}

// Runs `f`; a refusal (tolvane::Error) is an allowed outcome.
template <class F> void refusal_allowed(F&& f) {
    try {
        f();
    } catch (const tolvane::Error&) {
    }
}

// What `f` returns, or nullopt when it refused with tolvane::Error.
template <class F> auto accepted(F&& f) -> std::optional<decltype(f())> {
    try {
        return f();
    } catch (const tolvane::Error&) {
        return std::nullopt;
    }
}

// The refusal sentence of `f`, or nullopt when it returned.
template <class F> std::optional<std::string> refusal(F&& f) {
    try {
        f();
    } catch (const tolvane::Error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// The first input byte chooses among `count` variants of a target; the rest is the input proper.
struct Choice {
    std::size_t index = 0;
    std::string_view rest;
};
inline std::optional<Choice> choose(std::string_view input, std::size_t count) {
    if (input.empty())
        return std::nullopt;
    return Choice{static_cast<unsigned char>(input[0]) % count, input.substr(1)};
}

} // namespace fuzz
