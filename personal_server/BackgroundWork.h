// Runs blocking work (router questions, port checks) away from the main queue. The
// work hands its result back to the main queue itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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
    ThreadBackgroundWork();
    ~ThreadBackgroundWork() override;
    ThreadBackgroundWork(const ThreadBackgroundWork&) = delete;
    ThreadBackgroundWork& operator=(const ThreadBackgroundWork&) = delete;

    void run(std::function<void()> work) override;

  private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kova
