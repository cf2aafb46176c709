#pragma once

// Everything of the asynchronous run time in one include.
//
// Two traps of this tool chain, for every coroutine in the code base:
// - g++ 12 destroys a temporary twice when it is made inside a co_await expression: a lambda (even wrapped
//   in a std::function), an aggregate or other brace-initialised argument, an operand of a conditional
//   expression (`co_await f([s] { ... })`, `co_await f(Box{...})`, `co_await (c ? f() : g())`). Name it
//   first, then `co_await f(std::move(job))`. Captureless and reference-only lambdas are harmless. The
//   sanitizer build reports the double free where a test reaches it. Code that follows the rule points
//   here rather than restating it.
// - Boost 1.81's awaitable `||` waits for the first success, not the first completion; use with_timeout
//   and until_cancelled (race.hpp) for races where a failure must win.
#include "tolvane/common/async/awaitable.hpp"
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/guarded.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/oneshot.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/common/async/watch.hpp"
