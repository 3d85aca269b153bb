/*
 * Passes tasks to the inner virtual-time queue and counts posts under a mutex, so that a waiting
 * thread can tell when work has arrived. The task goes in before the count rises, so a waiter
 * woken by the new count finds it already queued.
 */
#include "tests/support/WaitableQueue.h"

namespace kova::test {

void WaitableQueue::post(Task task) {
    inner_.post(std::move(task));
    {
        std::lock_guard lock(mutex_);
        ++posts_;
    }
    posted_.notify_all();
}

TaskHandle WaitableQueue::postAfter(Duration delay, Task task) {
    auto handle = inner_.postAfter(delay, std::move(task));
    {
        std::lock_guard lock(mutex_);
        ++posts_;
    }
    posted_.notify_all();
    return handle;
}

bool WaitableQueue::pumpUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(mutex_);
            // Taken before running anything: a post landing during runPending() or done() makes
            // posts_ differ from seen, so the wait below returns at once.
            seen = posts_;
        }
        inner_.runPending();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, deadline, [&] { return posts_ != seen; })) {
            lock.unlock();
            inner_.runPending();
            return done();
        }
    }
}

std::uint64_t WaitableQueue::posts() {
    std::lock_guard lock(mutex_);
    return posts_;
}

bool WaitableQueue::waitForPostAfter(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, timeout, [&] { return posts_ > seen; });
}

}  // namespace kova::test
