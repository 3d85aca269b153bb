// Keeps the machine from idle sleep while hosting: a logind "sleep:idle" inhibitor lock,
// held as the descriptor logind hands out and released by closing it. Where logind
// cannot be reached (no system bus), hosting goes on without it and one line says so.
// Used on the controller's queue only.
#pragma once

#include "core/SystemLog.h"
#include "daemon/ServerPorts.h"

namespace kova::daemon {

class LogindKeepAwake final : public KeepAwake {
  public:
    explicit LogindKeepAwake(SystemLog& log) : log_(log) {}
    ~LogindKeepAwake() override;
    LogindKeepAwake(const LogindKeepAwake&) = delete;
    LogindKeepAwake& operator=(const LogindKeepAwake&) = delete;

    void begin(std::string_view reason) override;
    void end() override;
    bool held() const { return fd_ >= 0; }

  private:
    SystemLog& log_;
    int fd_ = -1;
};

}  // namespace kova::daemon
