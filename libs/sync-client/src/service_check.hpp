#pragma once

#include <string_view>

namespace tolvane::sync_client::state {

// Checks a service origin and its private certificate authorities the way the transport will use them,
// throwing the transport's sentence.
void check_service(std::string_view server, std::string_view ca_pem);

} // namespace tolvane::sync_client::state
