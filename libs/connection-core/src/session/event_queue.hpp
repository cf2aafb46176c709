#pragma once

#include "queue.hpp"
#include "tolvane/connection_core/session/terminal.hpp"

#include <cstddef>
#include <span>

namespace tolvane::connection_core::session {

// While output waits for the page, later bytes join the newest waiting output event instead of each
// channel message taking an event of its own: appends to it as much of `bytes` as keeps it within
// kOutputPieceBytes and returns how many bytes it took (0 when the queue holds no event, or its newest
// event is not output or is full). The event keeps its sequence number, and the bytes follow the ones it
// holds, so every byte still arrives once and in order.
std::size_t join_newest_output(BoundedQueue<Event>& queue, std::span<const unsigned char> bytes);

} // namespace tolvane::connection_core::session
