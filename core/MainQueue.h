// The main queue: the one thread of control that owns application state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/Clock.h"

namespace kova {

using Task = std::function<void()>;

// Cancels a delayed task. Copyable; cancelling twice, or after the task ran, is harmless.
// A default-constructed handle refers to nothing.
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled)
        : cancelled_(std::move(cancelled)) {}

    void cancel() {
        if (cancelled_) cancelled_->store(true);
    }
    bool isCancelled() const { return cancelled_ && cancelled_->load(); }
    bool valid() const { return cancelled_ != nullptr; }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// post() and postAfter() may be called from any thread; tasks run one at a time,
// in posting order among tasks due at the same moment, on the queue's thread.
class MainQueue : public Clock {
  public:
    virtual void post(Task task) = 0;
    virtual TaskHandle postAfter(Duration delay, Task task) = 0;
    // True on the thread that runs the queue's tasks.
    virtual bool isCurrent() const = 0;

    // Runs the task now when already on the queue, otherwise posts it.
    void runOrPost(Task task) {
        if (isCurrent()) {
            task();
        } else {
            post(std::move(task));
        }
    }
};

}  // namespace kova
