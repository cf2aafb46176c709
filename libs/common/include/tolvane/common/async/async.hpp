#pragma once

// Everything of the asynchronous run time in one include.
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/oneshot.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/common/async/watch.hpp"
