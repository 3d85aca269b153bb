// The system log of a run without windows. The application log ("KOVA: " lines) is
// what a window's log panel would show: those lines go to the console, once each and
// without the prefix, unless the run is quiet. Every line, the components' own
// ("[API] ...", "[Events] ...") included, goes to the journal when one runs; without
// one the components' lines, which repeat the application log, are left out.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>

#include "core/SystemLog.h"

namespace kova {

class HeadlessConsoleLog final : public SystemLog {
  public:
    // `journal` may be null; `console` null for a quiet run. Both must outlive us.
    HeadlessConsoleLog(std::unique_ptr<SystemLog> journal, std::ostream* console)
        : journal_(std::move(journal)), console_(console) {}

    void write(std::string_view line) override;

  private:
    std::unique_ptr<SystemLog> journal_;
    std::ostream* console_;
    std::mutex mutex_;
};

}  // namespace kova
