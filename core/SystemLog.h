// The system log: where lines go that must outlive the window (journald or syslog
// when one runs, standard error otherwise). Thread-safe. Callers add their own
// prefix ("KOVA: ", "[API] ", "net.kova.server: ").
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

class SystemLog {
  public:
    virtual ~SystemLog() = default;
    virtual void write(std::string_view line) = 0;
};

// syslog(3) when a syslog socket exists (journald provides one), else standard error.
std::unique_ptr<SystemLog> makeSystemLog(const char* ident);
// syslog(3) when a syslog socket exists, else nothing.
std::unique_ptr<SystemLog> makeSyslogIfRunning(const char* ident);

class StderrLog final : public SystemLog {
  public:
    void write(std::string_view line) override;

  private:
    std::mutex mutex_;
};

// Keeps every line, for tests.
class RecordingLog final : public SystemLog {
  public:
    void write(std::string_view line) override;
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kova
