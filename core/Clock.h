// The time source every piece of logic reads, so tests can move time by hand.
#pragma once

#include <chrono>

namespace kova {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Seconds as a floating duration, the unit most timelines are written in.
using Seconds = std::chrono::duration<double>;

inline Duration secondsToDuration(double s) {
    return std::chrono::duration_cast<Duration>(Seconds(s));
}

// Thread-safe: both readings may be taken from any thread.
class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic time, for elapsed times and deadlines.
    virtual SteadyTime now() const = 0;
    // Wall-clock time, for dates shown, stored or compared with file times.
    virtual SystemTime nowSystem() const = 0;
};

// The machine's clocks.
class SystemClock final : public Clock {
  public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    SystemTime nowSystem() const override { return std::chrono::system_clock::now(); }
};

}  // namespace kova
