#pragma once

// Reading and writing a whole open file with many requests in flight, so that a transfer costs a few
// round trips rather than one per request. Shared by the transfers, the text read and the atomic save.
#include "tolvane/connection_core/files/remote_files.hpp"
#include "tolvane/connection_core/files/whole_read.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tolvane::connection_core::files {

// Reads the open file `handle` to its end, `expected` bytes long by its attributes, at most `limit`.
// An `Operation::check` comes before each READ and before each wait for a reply.
boost::asio::awaitable<std::vector<unsigned char>> read_whole(RemoteFiles& files, Operation& operation,
                                                              const std::string& handle,
                                                              std::uint64_t expected, std::size_t limit,
                                                              const WholeReadMessages& messages);

// Writes `bytes` into the open file `handle` from offset 0, in pieces of 32 KiB; every reply must be a
// status OK. An `Operation::check` comes before each WRITE and before each wait for a reply.
boost::asio::awaitable<void> write_whole(RemoteFiles& files, Operation& operation, const std::string& handle,
                                         std::span<const unsigned char> bytes);

} // namespace tolvane::connection_core::files
