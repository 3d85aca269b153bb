// Sleep and wake from logind: its PrepareForSleep signal on the system bus (true before
// the system sleeps, false after it woke), read with sd-bus on a thread of the
// monitor's own and posted to the main queue. Without a system bus (or logind) the
// monitor says so once in the system log and reports nothing.
//
// The sleep hold is a logind delay inhibitor (what "sleep", mode "delay"): a file
// descriptor that logind waits on (up to its InhibitDelayMaxSec) before it suspends.
// It is asked for on a bus connection of its own, on the caller's thread, because the
// monitor's connection belongs to its thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/SleepWakeMonitor.h"
#include "core/MainQueue.h"
#include "core/SystemLog.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_slot sd_bus_slot;

namespace kova {

class LogindSleepMonitor final : public SleepWakeMonitor {
  public:
    // `busAddress` empty: the system bus; otherwise a D-Bus address (tests run their
    // own bus). `queue` and `log` must outlive the monitor.
    LogindSleepMonitor(MainQueue& queue, SystemLog& log, std::string busAddress = {})
        : queue_(queue), log_(log), busAddress_(std::move(busAddress)) {}
    ~LogindSleepMonitor() override {
        stop();
        releaseSleep();
    }
    LogindSleepMonitor(const LogindSleepMonitor&) = delete;
    LogindSleepMonitor& operator=(const LogindSleepMonitor&) = delete;

    bool start(Handlers handlers) override;
    void stop() override;
    bool holdSleep() override;
    void releaseSleep() override;

  private:
    // The bus callback (in the source file) hands each signal to prepareForSleep.
    struct SignalCallback;
    void prepareForSleep(bool sleeping);
    void run();
    // Connects to the bus and subscribes; an error text on failure.
    std::string connect();
    // A new connection to the bus in use; a negative errno on failure.
    int openBus(sd_bus** bus) const;

    MainQueue& queue_;
    SystemLog& log_;
    std::string busAddress_;
    Handlers handlers_;
    sd_bus* bus_ = nullptr;  // used by the monitor's thread only once it runs
    sd_bus_slot* match_ = nullptr;
    int stopFd_ = -1;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> live_;
    int inhibitFd_ = -1;  // the held delay lock; caller's thread only
    bool holdFailureLogged_ = false;
};

}  // namespace kova
