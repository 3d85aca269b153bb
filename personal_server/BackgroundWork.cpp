/*
 * Runs queued work in order on a single thread: run() appends under the mutex and wakes loop(),
 * while the destructor drops items not yet started and waits for the running one.
 */
#include "personal_server/BackgroundWork.h"

namespace kova {

ThreadBackgroundWork::ThreadBackgroundWork() : thread_([this] { loop(); }) {}

ThreadBackgroundWork::~ThreadBackgroundWork() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        work_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void ThreadBackgroundWork::run(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void ThreadBackgroundWork::loop() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            if (stopping_) return;
            next = std::move(work_.front());
            work_.pop_front();
        }
        // Called with the mutex released, so the work may itself call run() without deadlock.
        next();
    }
}

}  // namespace kova
