#pragma once

#include <span>

namespace tolvane::vault::crypto {

// sodium_init once per process; fails only when the library cannot start at all.
void ensure_sodium();

// The secure random source; a failure is "secure random source unavailable" over the system's error.
void secure_random(std::span<unsigned char> out);

} // namespace tolvane::vault::crypto
