// The log lines of one server. Every line is escaped whole, as peers put values
// in them (a program path, a parse error) that may hold line breaks. Lines a peer
// can cause at will (refusals, bad frames, missed deadlines) are throttled: one
// line per kind and second, the next one saying how many were left out.
//
// Threading: server thread only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "core/SystemLog.h"

namespace kova::ipc {

class ServerLog {
  public:
    // `log` and `clock` must outlive this.
    ServerLog(SystemLog& log, std::string prefix, const Clock& clock)
        : log_(log), prefix_(std::move(prefix)), clock_(clock) {}

    void write(const std::string& line);
    void throttled(const std::string& kind, const std::string& line);

  private:
    struct Throttle {
        std::optional<SteadyTime> lastLogged;
        unsigned long suppressed = 0;
    };
    SystemLog& log_;
    std::string prefix_;
    const Clock& clock_;
    std::map<std::string, Throttle> throttles_;
};

}  // namespace kova::ipc
