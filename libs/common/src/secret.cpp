/*
 * Wipes and compares memory with libsodium, whose wipe the compiler cannot drop.
 */
#include "tolvane/common/secret.hpp"

#include <sodium.h>

namespace tolvane {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0)
        sodium_memzero(data, size);
}

bool secure_equal(const void* a, const void* b, std::size_t size) noexcept {
    return size == 0 || sodium_memcmp(a, b, size) == 0;
}

void wipe_string(std::string& s) noexcept {
    // Covers the whole capacity, because a shortened string keeps old characters past its size.
    secure_wipe(s.data(), s.capacity() + 1);
    s.clear();
}

} // namespace tolvane
