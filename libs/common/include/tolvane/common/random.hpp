#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tolvane {

// Fills `out` from the operating system's secure random source in one request (getrandom). A failure
// throws Error("Random source unavailable") with the system's error as the inner cause.
void fill_random(std::span<unsigned char> out);

// A record identifier: 16 random bytes as 32 lowercase hexadecimal digits. Also names session slots,
// forwards, command runs, jobs and the halves of the agent token.
std::string new_id();

} // namespace tolvane
