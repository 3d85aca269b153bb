/*
 * Runs posted tasks on whichever thread is inside runUntil(). One mutex guards the schedule, the
 * quit flag and the runner's id, and it is released while a task runs, so a task may post more
 * work or call quit() without deadlock. Posting and quitting notify the condition variable that
 * the loop sleeps on.
 */
#include "core/EventLoopMainQueue.h"

namespace kova {

EventLoopMainQueue::EventLoopMainQueue() : runner_(std::this_thread::get_id()) {}

void EventLoopMainQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        schedule_.add(std::chrono::steady_clock::now(), std::move(task));
    }
    wake_.notify_all();
}

TaskHandle EventLoopMainQueue::postAfter(Duration delay, Task task) {
    TaskHandle handle;
    {
        std::lock_guard lock(mutex_);
        handle = schedule_.add(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    wake_.notify_all();
    return handle;
}

bool EventLoopMainQueue::isCurrent() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == runner_;
}

void EventLoopMainQueue::run() {
    {
        std::lock_guard lock(mutex_);
        // Drops a quit() made before run(); runUntil() called directly would still obey it.
        quit_ = false;
    }
    runUntil([] { return false; }, Duration::max());
}

void EventLoopMainQueue::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
}

bool EventLoopMainQueue::runUntil(const std::function<bool()>& done, Duration timeout) {
    const auto start = std::chrono::steady_clock::now();
    // Adding Duration::max() to the current time would overflow, so a timeout of a year or more
    // means no deadline.
    const auto deadline =
        timeout >= std::chrono::hours(24 * 365) ? SteadyTime::max() : start + timeout;
    {
        std::lock_guard lock(mutex_);
        runner_ = std::this_thread::get_id();
    }
    if (done()) return true;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (quit_) {
            // The request is used up here, so the next runUntil() is not stopped by it.
            quit_ = false;
            return done();
        }
        auto task = schedule_.takeDue(std::chrono::steady_clock::now());
        if (task) {
            lock.unlock();
            task->second();
            if (done()) return true;
            lock.lock();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Sleeps until the deadline or the next due task, whichever is earlier; an early wake-up
        // only repeats the loop.
        auto wakeAt = deadline;
        if (auto next = schedule_.nextDue(); next && *next < wakeAt) wakeAt = *next;
        wake_.wait_until(lock, wakeAt);
    }
}

}  // namespace kova
