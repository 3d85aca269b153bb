// Port: the mapper's waits, so that tests run its timelines on virtual time.
// `pause` is a plain sleep; `wait` blocks until a completion raises its signal or the
// limit passes. Production: ThreadPauses (real sleeps and a condition variable).
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/Clock.h"

namespace kova::upnp {

// A one-shot flag that a completion raises from any thread. Thread-safe.
class CompletionSignal {
  public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    [[nodiscard]] bool raised() const {
        std::lock_guard lock(mutex_);
        return raised_;
    }
    // Real-time wait; true once raised.
    bool waitFor(Duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return raised_; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

class Pauses {
  public:
    virtual ~Pauses() = default;
    virtual void pause(Duration span) = 0;
    // True when `signal` was raised within `limit`.
    [[nodiscard]] virtual bool wait(CompletionSignal& signal, Duration limit) = 0;
};

class ThreadPauses final : public Pauses {
  public:
    void pause(Duration span) override;
    bool wait(CompletionSignal& signal, Duration limit) override { return signal.waitFor(limit); }
};

}  // namespace kova::upnp
