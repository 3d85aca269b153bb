// A virtual-time main queue that tests can also wait on: work arriving from real
// threads (socket replies) is posted here, and pumpUntil() runs what is due and
// blocks until the next post instead of sleeping. Time still moves only through
// advance().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/VirtualMainQueue.h"

namespace kova::test {

class WaitableQueue final : public MainQueue {
  public:
    void post(Task task) override;
    TaskHandle postAfter(Duration delay, Task task) override;
    bool isCurrent() const override { return inner_.isCurrent(); }
    SteadyTime now() const override { return inner_.now(); }
    SystemTime nowSystem() const override { return inner_.nowSystem(); }

    void advance(Duration span) { inner_.advance(span); }
    void advanceSeconds(double s) { inner_.advanceSeconds(s); }
    void runPending() { inner_.runPending(); }

    // Runs due tasks until `done` holds, waiting for posts from other threads in
    // between; false when `timeout` (real time) passes first.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Posts made so far, and a wait (real time, running nothing) for one more than
    // `seen`: lets a test line up work from another thread with a timer, due together.
    std::uint64_t posts();
    bool waitForPostAfter(std::uint64_t seen,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    VirtualMainQueue inner_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::uint64_t posts_ = 0;
};

}  // namespace kova::test
