/*
 * Simulates a clock and its timers under one mutex. Posting files a task in the schedule at a
 * virtual due time; advance() takes due tasks out one by one, moves the clock up to each and runs
 * it on the calling thread. Wall-clock time is the steady time plus an offset, so both move
 * together.
 */
#include "core/VirtualMainQueue.h"

namespace kova {

namespace {
// An arbitrary, non-zero origin: code that treats a zero time point as "unset" keeps working.
constexpr auto kOrigin = SteadyTime(std::chrono::hours(1000));
}  // namespace

VirtualMainQueue::VirtualMainQueue() : VirtualMainQueue(std::chrono::system_clock::now()) {}

VirtualMainQueue::VirtualMainQueue(SystemTime startSystem)
    : now_(kOrigin),
      systemOffset_(startSystem.time_since_epoch() - kOrigin.time_since_epoch()),
      owner_(std::this_thread::get_id()) {}

void VirtualMainQueue::post(Task task) {
    std::lock_guard lock(mutex_);
    schedule_.add(now_, std::move(task));
}

TaskHandle VirtualMainQueue::postAfter(Duration delay, Task task) {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero, so a task is not filed before the present.
    if (delay < Duration::zero()) delay = Duration::zero();
    return schedule_.add(now_ + delay, std::move(task));
}

bool VirtualMainQueue::isCurrent() const {
    return std::this_thread::get_id() == owner_;
}

SteadyTime VirtualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

SystemTime VirtualMainQueue::nowSystem() const {
    std::lock_guard lock(mutex_);
    return SystemTime(
        std::chrono::duration_cast<SystemTime::duration>(now_.time_since_epoch() + systemOffset_));
}

void VirtualMainQueue::advance(Duration span) {
    SteadyTime target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + span;
    }
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            auto next = schedule_.takeDue(target);
            if (!next) {
                now_ = target;
                return;
            }
            // The clock stands at the due time while the task runs, so delays count from there: in
            // an advance of 10 s, a task due at 3 s that posts another with a 4 s delay sees it
            // run at 7 s.
            if (next->first > now_) now_ = next->first;
            task = std::move(next->second);
        }
        // Runs without the lock, because a task may call post() or now(), which take the same
        // non-recursive mutex.
        task();
    }
}

std::size_t VirtualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return schedule_.size();
}

void VirtualMainQueue::setSystemTime(SystemTime t) {
    std::lock_guard lock(mutex_);
    // Only the offset changes, so waiting tasks keep their due times.
    systemOffset_ = t.time_since_epoch() - now_.time_since_epoch();
}

}  // namespace kova
