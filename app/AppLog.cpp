/*
 * Sends each message to the window first, reading its atomic pointer once so that the test and the
 * call see the same window.
 */
#include "app/AppLog.h"

#include "app/MainWindowView.h"

namespace kova {

void AppLog::appendLog(const std::string& message) {
    if (MainWindowView* window = window_.load()) window->appendLog(message);
    systemLog_.write("KOVA: " + message);
}

}  // namespace kova
