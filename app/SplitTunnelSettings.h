// The split-tunnel and local-network choices a connection is made with. Main queue only.
#pragma once

#include <string>
#include <vector>

#include "app/SharedTypes.h"

namespace kova {

class SplitTunnelSettings {
  public:
    virtual ~SplitTunnelSettings() = default;
    virtual SplitMode splitTunnelMode() const = 0;
    // Resolved routes as CIDR text ("/32" and "/128" for single addresses).
    virtual std::vector<std::string> splitTunnelResolvedCIDRs() const = 0;
    // Whether the user keeps the home network reachable.
    virtual bool localNetworkAccess() const = 0;
    // Configuration lines to append for the mode; empty when none.
    virtual std::string localNetworkDirectivesForSplitMode(SplitMode mode) const = 0;
};

}  // namespace kova
