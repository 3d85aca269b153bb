// The system going to sleep and waking up. Call on the main queue; the handlers are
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
};

}  // namespace kova
