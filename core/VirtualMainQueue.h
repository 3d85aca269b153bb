// A main queue on virtual time, for tests: nothing runs until advance() is called,
// and then every task due within the advanced span runs in time order (FIFO among
// equal times), including tasks posted while advancing. Wall-clock time moves with it.
#pragma once

#include <mutex>
#include <thread>

#include "core/MainQueue.h"
#include "core/TaskSchedule.h"

namespace kova {

class VirtualMainQueue final : public MainQueue {
  public:
    // Starts at the machine's current wall-clock time so that files written during a
    // test have modification times close to nowSystem().
    VirtualMainQueue();
    explicit VirtualMainQueue(SystemTime startSystem);

    void post(Task task) override;
    TaskHandle postAfter(Duration delay, Task task) override;
    bool isCurrent() const override;
    SteadyTime now() const override;
    SystemTime nowSystem() const override;

    // Moves time forward by `span`, running what falls due. Call on the owning thread.
    void advance(Duration span);
    void advanceSeconds(double s) { advance(secondsToDuration(s)); }
    // Runs what is due now without moving time.
    void runPending() { advance(Duration::zero()); }
    // Number of tasks waiting (cancelled ones may still count until skipped).
    std::size_t pendingCount() const;
    // Wall-clock jump without moving monotonic time (a clock change, a sleep).
    void setSystemTime(SystemTime t);

  private:
    mutable std::mutex mutex_;
    TaskSchedule schedule_;
    SteadyTime now_;
    Duration systemOffset_;
    std::thread::id owner_;
};

}  // namespace kova
