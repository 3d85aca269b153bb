// The main queue on the Qt event loop: the one loop of the windowed process. Tasks
// posted from any thread run on the thread that owns the QApplication, in posting
// order; delayed tasks run from precise single-shot timers.
#pragma once

#include <QObject>

#include "core/MainQueue.h"

namespace kova {

class QtMainQueue final : public MainQueue {
  public:
    // Create on the GUI thread, after the QApplication.
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(Task task) override;
    TaskHandle postAfter(Duration delay, Task task) override;
    bool isCurrent() const override;
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    SystemTime nowSystem() const override { return std::chrono::system_clock::now(); }

  private:
    // Tasks are delivered through this object's thread; once it is gone nothing runs.
    QObject* context_;
};

}  // namespace kova
