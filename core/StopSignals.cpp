/*
 * Turns a stop signal into an ordinary queue.quit() by waiting for it in a helper thread.
 */
#include "core/StopSignals.h"

#include <pthread.h>
#include <sys/stat.h>

#include <thread>

namespace kova {

sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(077);
    return signals;
}

// The signals must already be blocked here: the helper inherits the mask, and an unblocked SIGTERM
// would end the process instead of waking sigwait.
void runUntilStopSignal(EventLoopMainQueue& queue, const sigset_t& stopSignals) {
    std::thread signalThread([&queue, stopSignals] {
        int sig = 0;
        ::sigwait(&stopSignals, &sig);
        queue.quit();
    });
    queue.run();
    // The signal thread is still waiting when the queue ended another way.
    ::pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
}

}  // namespace kova
