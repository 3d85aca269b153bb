// Port: measures one server. Blocking for up to a few seconds, so never called on the
// main queue; implementations are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "discovery/ProbeResult.h"

namespace kova {

class HostProbe {
  public:
    virtual ~HostProbe() = default;
    // secret and maxBallast as the record's signed 32-bit values.
    [[nodiscard]] virtual KOVAProbeResult probeHost(const std::string& host, long port,
                                                    std::int32_t secret,
                                                    std::int32_t maxBallast) const = 0;
};

}  // namespace kova
