/*
 * Keeps the log lines under a mutex, so one thread can append while another reads; readers get a
 * copy or an answer, not a reference to the guarded vector.
 */
#include "tests/support/RecordingMainWindow.h"

namespace kova::test {

void RecordingMainWindow::appendLog(const std::string& text) {
    std::lock_guard lock(logMutex_);
    log_.push_back(text);
}

std::vector<std::string> RecordingMainWindow::logLines() const {
    std::lock_guard lock(logMutex_);
    return log_;
}

bool RecordingMainWindow::logContains(const std::string& text) const {
    std::lock_guard lock(logMutex_);
    for (const auto& l : log_) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace kova::test
