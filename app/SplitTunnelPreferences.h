// The controller's split-tunnel port over the split-tunnel lists and the local-network
// setting. Main queue only.
#pragma once

#include "app/SplitTunnelSettings.h"
#include "split_tunnel/LocalNetworkDirectives.h"
#include "split_tunnel/SplitTunnelLists.h"

namespace kova {

class SplitTunnelPreferences final : public SplitTunnelSettings {
  public:
    SplitTunnelPreferences(SplitTunnelLists& lists, const LocalNetworkAccess& localNetwork)
        : lists_(lists), localNetwork_(localNetwork) {}

    // A stored mode other than 0 and 2 uses the bypass list, so it is reported as bypass.
    SplitMode splitTunnelMode() const override;
    std::vector<std::string> splitTunnelResolvedCIDRs() const override;
    bool localNetworkAccess() const override;
    std::string localNetworkDirectivesForSplitMode(SplitMode mode) const override;

  private:
    SplitTunnelLists& lists_;
    const LocalNetworkAccess& localNetwork_;
};

}  // namespace kova
