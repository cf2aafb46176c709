#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/sync_client/state.hpp"
#include "tolvane/sync_protocol/manifest.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

// Snapshot encryption: the whole shared document, sealed under the content key of one key epoch and bound
// to its place in the journal by the manifest's scope, so an object cannot be replayed at another commit,
// vault or epoch. The service stores these objects under the SHA-256 of their bytes.
namespace tolvane::sync_client::replication {

inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kMaxPlaintext = 524'288;
inline constexpr std::size_t kMinObject = kNonceBytes + kTagBytes;
inline constexpr std::size_t kMaxObject = kMaxPlaintext + kMinObject;

// `keys`: the 128 hex sync keys of the manifest's epoch (the content key is the first half). Fails with
// "Invalid hex field", "Shared metadata exceeds 512 KiB; reduce notes or commands before syncing", "Random
// source unavailable", the manifest scope's error or "Cannot encrypt snapshot".
std::vector<unsigned char> encrypt(std::string_view keys, const sync_protocol::Manifest& manifest,
                                   const json::Value& document);

// "Snapshot integrity mismatch" (size or digest, checked before anything is decrypted), "Invalid hex field",
// "Snapshot authentication failed", or the JSON reader's sentence for a plaintext that is no JSON.
state::Document decrypt(std::string_view keys, const sync_protocol::Manifest& manifest,
                        std::span<const unsigned char> object);

} // namespace tolvane::sync_client::replication
