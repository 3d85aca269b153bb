// A main queue on real time: the thread that calls run() (or runUntil()) runs the tasks.
// Used by the root services, the tools and tests that talk to real peers.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/MainQueue.h"
#include "core/TaskSchedule.h"

namespace kova {

class EventLoopMainQueue final : public MainQueue {
  public:
    EventLoopMainQueue();

    void post(Task task) override;
    TaskHandle postAfter(Duration delay, Task task) override;
    bool isCurrent() const override;
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    SystemTime nowSystem() const override { return std::chrono::system_clock::now(); }

    // Runs tasks until quit() is called (from any thread, or from a task).
    void run();
    void quit();
    // Runs tasks until `done` returns true (checked after each task) or `timeout`
    // passes; returns whether `done` became true. For tests and tools.
    bool runUntil(const std::function<bool()>& done, Duration timeout);

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    TaskSchedule schedule_;
    bool quit_ = false;
    std::thread::id runner_;
};

}  // namespace kova
