/*
 * Chooses where log lines go by testing for the syslog socket once, when the log is made; a syslog
 * started later is not picked up. StderrLog and RecordingLog each guard their output with their
 * own mutex, while Syslog relies on syslog(3) being thread-safe.
 */
#include "core/SystemLog.h"

#include <sys/stat.h>
#include <syslog.h>
#include <cstdio>

#include "core/TerminalText.h"

namespace kova {

namespace {
class Syslog final : public SystemLog {
  public:
    // openlog may keep the pointer rather than a copy, so ident must outlive this object; a string
    // literal does.
    explicit Syslog(const char* ident) { ::openlog(ident, LOG_PID, LOG_USER); }
    ~Syslog() override { ::closelog(); }
    void write(std::string_view line) override {
        ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
    }
};

bool isSocket(const char* path) {
    struct stat st {};
    // stat follows links on purpose: /dev/log is often a link to journald's socket.
    return ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}
}  // namespace

std::unique_ptr<SystemLog> makeSyslogIfRunning(const char* ident) {
    if (isSocket("/dev/log")) return std::make_unique<Syslog>(ident);
    return nullptr;
}

std::unique_ptr<SystemLog> makeSystemLog(const char* ident) {
    if (auto syslog = makeSyslogIfRunning(ident)) return syslog;
    return std::make_unique<StderrLog>();
}

void StderrLog::write(std::string_view line) {
    // Log lines carry directory and backend texts; standard error is often a terminal.
    const std::string safe = terminalSafeText(line, LineBreaks::Keep);
    // Held through the flush, so lines from several threads do not mix.
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(safe.size()), safe.data());
    std::fflush(stderr);
}

void RecordingLog::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> RecordingLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool RecordingLog::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

void RecordingLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace kova
