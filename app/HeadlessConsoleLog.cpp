/*
 * Passes each line to the journal, then prints application lines under a lock so that those of
 * several threads do not mix.
 */
#include "app/HeadlessConsoleLog.h"

namespace kova {

void HeadlessConsoleLog::write(std::string_view line) {
    if (journal_) journal_->write(line);
    constexpr std::string_view kAppPrefix = "KOVA: ";
    if (!console_ || line.substr(0, kAppPrefix.size()) != kAppPrefix) return;
    std::lock_guard lock(mutex_);
    *console_ << line.substr(kAppPrefix.size()) << '\n' << std::flush;
}

}  // namespace kova
