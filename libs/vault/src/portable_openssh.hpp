#pragma once

#include "tolvane/vault/portable.hpp"

#include <string_view>
#include <vector>

namespace tolvane::vault::portable {

// The rows of an OpenSSH client configuration, one per literal Host alias in ascending byte order. Reached
// through `preview` after its size check.
std::vector<Entry> preview_openssh(std::string_view source);

} // namespace tolvane::vault::portable
