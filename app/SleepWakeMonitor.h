// The system going to sleep and waking up, and a delay lock that holds sleep back while
// the will-sleep work reaches the helper. Call on the main queue; the handlers are
// called there too, and never after stop().
#pragma once

#include <functional>

namespace kova {

class SleepWakeMonitor {
  public:
    struct Handlers {
        std::function<void()> willSleep;
        std::function<void()> didWake;
    };
    virtual ~SleepWakeMonitor() = default;

    // Starts watching. False when the system's sleep notifications cannot be had; the
    // monitor has then said why in the system log, and no events will come.
    virtual bool start(Handlers handlers) = 0;
    virtual void stop() = 0;

    // Takes the delay lock: the system then waits for its release (or its own few
    // seconds' limit) before it sleeps. Taking it while held does nothing. False when
    // none can be had (no sleep service); the system then sleeps without waiting.
    virtual bool holdSleep() = 0;
    // Lets a sleep that is waiting go on. Harmless when nothing is held.
    virtual void releaseSleep() = 0;
};

}  // namespace kova
