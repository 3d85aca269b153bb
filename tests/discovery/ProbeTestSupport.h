// Shared pieces of the probe tests: a wall clock pinned inside one key-schedule epoch,
// a resolver that knows a few names, and the protocol values the tests use.
#pragma once

#include <map>
#include <string>

#include "core/Clock.h"
#include "discovery/HostResolver.h"
#include "discovery/ProbeCodec.h"

namespace kova::test {

// Real monotonic time (socket waits are real), wall time fixed so that the client and
// the responder always compute the same epoch.
class PinnedWallClock final : public Clock {
  public:
    explicit PinnedWallClock(SystemTime wall) : wall_(wall) {}
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    SystemTime nowSystem() const override { return wall_; }

  private:
    SystemTime wall_;
};

inline SystemTime unixSeconds(long long seconds) {
    return SystemTime(std::chrono::seconds(seconds));
}

// Names in the map resolve to their address; every other name fails.
class FakeResolver final : public HostResolver {
  public:
    explicit FakeResolver(std::map<std::string, std::string> names) : names_(std::move(names)) {}
    std::optional<in_addr> resolveIpv4(const std::string& host) const override;

  private:
    std::map<std::string, std::string> names_;
};

inline constexpr ProbeConstants kTestProbeConstants{"KOVA-PROBE-v1", 0x9E3779B9u, 30};

}  // namespace kova::test
