#pragma once

// Included by sources whose coroutine frames g++ 12 reports as freed by a mismatched operator delete: asio
// allocates and frees every frame with its own matching pair, so the report is false. The pragma holds for
// the rest of the including file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
