/*
 * Forwards the controller's questions to the lists and the local-network setting, converting
 * between SplitMode and stored numbers. It holds only references, so both objects must outlive it.
 */
#include "app/SplitTunnelPreferences.h"

#include "split_tunnel/SplitModeKeys.h"

namespace kova {

SplitMode SplitTunnelPreferences::splitTunnelMode() const {
    const long long mode = lists_.splitTunnelMode();
    if (mode == kSplitModeOff) return SplitMode::Off;
    return mode == kSplitModeOnly ? SplitMode::OnlyListed : SplitMode::Bypass;
}

std::vector<std::string> SplitTunnelPreferences::splitTunnelResolvedCIDRs() const {
    return lists_.splitTunnelResolvedCIDRs();
}

bool SplitTunnelPreferences::localNetworkAccess() const {
    return localNetwork_.localNetworkAccess();
}

std::string SplitTunnelPreferences::localNetworkDirectivesForSplitMode(SplitMode mode) const {
    // The enum's values match the stored numbers, so OnlyListed is passed as 2.
    return localNetwork_.localNetworkDirectivesForSplitMode(static_cast<long long>(mode));
}

}  // namespace kova
