#pragma once

// What a call refused with, for tests that check the sentence a user would see.

#include "tolvane/common/error.hpp"

#include <string>
#include <utility>

namespace tolvane::testing {

// The sentence of the Error that `call` throws, or an empty text when it throws none. Any other exception
// passes through, so a test fails on it rather than mistaking it for a refusal.
template <class F> std::string error_of(F&& call) {
    try {
        std::forward<F>(call)();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

} // namespace tolvane::testing
