// Network reachability and sleep/wake monitors that the test drives by hand. Calls
// happen on the test's thread, which plays the main queue.
#pragma once

#include <optional>

#include "app/NetworkReachability.h"
#include "app/SleepWakeMonitor.h"

namespace kova::test {

class FakeReachability final : public NetworkReachability {
  public:
    bool start(Handler changed) override {
        ++starts;
        if (!canStart) return false;
        handler = std::move(changed);
        return true;
    }
    std::optional<bool> currentAvailability() override { return current; }
    void stop() override { handler = nullptr; }

    // The system reports a new availability.
    void report(bool available) {
        current = available;
        if (handler) handler(available);
    }

    bool canStart = true;
    std::optional<bool> current = true;  // none: unreadable
    int starts = 0;
    Handler handler;
};

class FakeSleepWake final : public SleepWakeMonitor {
  public:
    bool start(Handlers h) override {
        handlers = std::move(h);
        return true;
    }
    void stop() override { handlers = {}; }
    bool holdSleep() override {
        if (!held) ++holds;
        held = true;
        return true;
    }
    void releaseSleep() override {
        if (held) ++releases;
        held = false;
    }

    void sleep() {
        if (handlers.willSleep) handlers.willSleep();
    }
    void wake() {
        if (handlers.didWake) handlers.didWake();
    }

    Handlers handlers;
    bool held = false;
    int holds = 0;
    int releases = 0;
};

}  // namespace kova::test
