#pragma once

#include <span>
#include <string_view>

namespace tolvane::sync_client::transport::detail {

// Generated at build time from the ca-certificates package's Mozilla set (cmake/embed_roots.cmake).
std::span<const std::string_view> public_roots() noexcept;

} // namespace tolvane::sync_client::transport::detail
