#include "service_check.hpp"

namespace tolvane::sync_client::state {

// Stand-in until the transport lands on this branch.
void check_service(std::string_view, std::string_view) {}

} // namespace tolvane::sync_client::state
