// How the root services stop: SIGTERM, SIGINT or SIGHUP, taken by one thread of its
// own so that no other thread is ever interrupted by them.
#pragma once

#include <signal.h>

#include "core/EventLoopMainQueue.h"

namespace kova {

// Blocks the stop signals in the calling thread, and so in every thread it starts
// later; ignores SIGPIPE and sets the file mode mask to 077. Call first in main,
// before any thread exists. Returns the blocked set for `runUntilStopSignal`.
[[nodiscard]] sigset_t blockStopSignals();

// Runs `queue` until one of `stopSignals` arrives or the queue is quit another way.
void runUntilStopSignal(EventLoopMainQueue& queue, const sigset_t& stopSignals);

}  // namespace kova
