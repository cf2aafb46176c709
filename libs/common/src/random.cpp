/*
 * Fills buffers from the kernel's random source through getrandom, and uses that to make ids from
 * 16 random bytes in hex.
 */
#include "tolvane/common/random.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/secret.hpp"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace tolvane {

void fill_random(std::span<unsigned char> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may deliver fewer bytes than asked, so each pass requests only the remainder;
        // an empty span makes no call.
        ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw Error("Random source unavailable", Error(std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::string new_id() {
    unsigned char bytes[16];
    fill_random(bytes);
    std::string id = hex::encode(bytes);
    secure_wipe(bytes, sizeof bytes);
    return id;
}

} // namespace tolvane
