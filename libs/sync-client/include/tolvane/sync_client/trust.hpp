#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The authorities the sync client trusts: the public roots built into the program plus the user's own
// private authorities. The operating system's trust store is never consulted.
namespace tolvane::sync_client::transport {

inline constexpr std::size_t kMaxTrustedCas = 16;

// The built-in public root authorities, one PEM certificate each (Mozilla's set, compiled in).
std::span<const std::string_view> builtin_roots() noexcept;

// Reads the user's private authorities from PEM text. An empty text gives an empty result. Unreadable PEM
// or a certificate that is no usable authority fails with "Invalid trusted CA certificate"; no certificate
// or more than sixteen fails with "Provide one to sixteen CA certificates". Returns the certificates
// re-encoded as PEM, in the order found (other PEM blocks and text between blocks are skipped).
std::string read_trusted_cas(std::string_view ca_pem);

// The whole trust list as one PEM text: the built-in roots, then `trusted_cas` (from read_trusted_cas).
std::string trust_bundle(std::string_view trusted_cas);

} // namespace tolvane::sync_client::transport
