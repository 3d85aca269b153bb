// The UDP echo probe: a burst of 64 authenticated requests to the server's VPN port,
// then the echoes are collected until a deadline, giving latency, throughput and reach.
//
// Reads the wall clock only for the key schedule's epoch; latencies and the deadline use
// the monotonic clock because the socket waits are real time. Stateless and thread-safe;
// the resolver and clock must outlive it.
#pragma once

#include <chrono>

#include "core/Clock.h"
#include "discovery/HostProbe.h"
#include "discovery/HostResolver.h"
#include "discovery/ProbeCodec.h"

namespace kova {

class UdpEchoProbe final : public HostProbe {
  public:
    // Echoes are collected for this long after the last request is sent.
    static constexpr Duration kReplyWindow = std::chrono::milliseconds(2500);

    UdpEchoProbe(const HostResolver& resolver, const Clock& wallClock,
                 const ProbeConstants& constants = kBuildProbeConstants,
                 Duration replyWindow = kReplyWindow);

    [[nodiscard]] KOVAProbeResult probeHost(const std::string& host, long port, std::int32_t secret,
                                            std::int32_t maxBallast) const override;

  private:
    const HostResolver& resolver_;
    const Clock& wallClock_;
    ProbeConstants constants_;
    Duration replyWindow_;
};

}  // namespace kova
