/*
 * Each task travels as a queued event to context_, which belongs to the thread that constructed
 * the queue. A delayed task first gets its timer started on that thread. Deleting context_ drops
 * what is still waiting.
 */
#include "ui/QtMainQueue.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace kova {

QtMainQueue::QtMainQueue() : context_(new QObject) {}

QtMainQueue::~QtMainQueue() {
    delete context_;
}

void QtMainQueue::post(Task task) {
    QMetaObject::invokeMethod(
        context_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

TaskHandle QtMainQueue::postAfter(Duration delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Rounded up so the wait is not cut short: 1.2 ms becomes 2 ms, and a negative delay becomes
    // zero.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero()));
    auto start = [this, ms, cancelled, task = std::move(task)]() mutable {
        QTimer::singleShot(ms, Qt::PreciseTimer, context_, [cancelled, task = std::move(task)] {
            if (!cancelled->load()) task();
        });
    };
    // A timer belongs to the thread that starts it, so other threads start it through
    // the queue.
    if (isCurrent()) {
        start();
    } else {
        post(std::move(start));
    }
    return TaskHandle(cancelled);
}

bool QtMainQueue::isCurrent() const {
    return QThread::currentThread() == context_->thread();
}

}  // namespace kova
