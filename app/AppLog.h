// The application log: every line goes to the system log as "KOVA: <line>" and, once
// a main window exists, to its log panel. Any thread.
#pragma once

#include <atomic>
#include <string>

#include "core/SystemLog.h"

namespace kova {

class MainWindowView;

class AppLog {
  public:
    explicit AppLog(SystemLog& systemLog) : systemLog_(systemLog) {}

    // The window to feed from now on (none before it is created). It must outlive us.
    void attachWindow(MainWindowView* window) { window_.store(window); }
    void appendLog(const std::string& message);

  private:
    SystemLog& systemLog_;
    std::atomic<MainWindowView*> window_{nullptr};
};

}  // namespace kova
