// Runs blocking work (router questions, port checks) away from the main queue. The
// work hands its result back to the main queue itself.
#pragma once

#include <functional>

#include "core/SerialWorker.h"

namespace kova {

class BackgroundWork {
  public:
    virtual ~BackgroundWork() = default;
    virtual void run(std::function<void()> work) = 0;
};

// One worker thread taking the work in order. Destroying it waits for the work under
// way and drops the rest, so whatever that work uses must outlive this object.
class ThreadBackgroundWork final : public BackgroundWork {
  public:
    void run(std::function<void()> work) override { worker_.post(std::move(work)); }

  private:
    SerialWorker worker_;
};

}  // namespace kova
