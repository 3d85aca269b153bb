/*
 * Turns the machine's interface addresses into OpenVPN route lines that lead past the tunnel or
 * into it. The class method reads the stored switch, reduces the enumerated addresses to distinct
 * networks, asks for the default router only when the blocking form will use it, and hands all of
 * this to the free function that builds the text. The free functions keep no state and work on
 * host-order values. Mode 2 gives empty text before anything is looked up.
 */
#include "split_tunnel/LocalNetworkDirectives.h"

#include <bit>

#include "core/AddressText.h"
#include "core/Localization.h"
#include "split_tunnel/SplitModeKeys.h"

namespace kova {

bool isLocalNetworkAddress(const InterfaceAddress& a) {
    if (!a.ipv4 || !a.hasNetmask || !a.up || a.loopback || a.pointToPoint) return false;
    if (!a.physicalLan) return false;
    if ((a.address & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254/16
    // A mask of all ones must not pass: localNetworkDirectives shifts by the prefix length, and
    // shifting a 32-bit value by 32 is undefined.
    return a.netmask != 0 && a.netmask != 0xFFFFFFFFu;
}

std::vector<LocalNetwork> localNetworks(
    const std::optional<std::vector<InterfaceAddress>>& addresses) {
    std::vector<LocalNetwork> networks;
    if (!addresses) return networks;
    for (const InterfaceAddress& a : *addresses) {
        if (!isLocalNetworkAddress(a)) continue;
        const LocalNetwork network{a.address & a.netmask, a.netmask, std::popcount(a.netmask)};
        bool known = false;
        for (const LocalNetwork& taken : networks) {
            known = known || (taken.network == network.network &&
                              taken.prefixLength == network.prefixLength);
        }
        if (!known) networks.push_back(network);
    }
    return networks;
}

std::string dottedQuad(std::uint32_t v) {
    return std::to_string((v >> 24) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) + "." +
           std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

std::string localNetworkDirectives(long long mode, bool accessOn,
                                   const std::vector<LocalNetwork>& networks,
                                   const std::optional<std::string>& router) {
    if (mode == kSplitModeOnly) return {};
    std::string text;
    if (accessOn) {
        // The leading newline keeps these lines off the configuration's last line if that one is
        // not terminated.
        text = "\n# KOVA local network access (net_gateway)\n";
        for (const LocalNetwork& n : networks) {
            text += "route " + dottedQuad(n.network) + " " + dottedQuad(n.mask) + " net_gateway\n";
        }
        text += "route 224.0.0.0 240.0.0.0 net_gateway\n";
        text += "route 255.255.255.255 255.255.255.255 net_gateway\n";
        return text;
    }
    if (networks.empty()) return {};
    text = "\n# KOVA local network blocked (block-local emulation: LAN halves via tunnel)\n";
    for (const LocalNetwork& n : networks) {
        // One bit more specific than the on-link route, so both halves win over it.
        const std::uint32_t half = 0x80000000u >> n.prefixLength;
        const std::uint32_t mask2 = n.mask | half;
        text += "route " + dottedQuad(n.network) + " " + dottedQuad(mask2) + " vpn_gateway\n";
        text +=
            "route " + dottedQuad(n.network | half) + " " + dottedQuad(mask2) + " vpn_gateway\n";
    }
    // Only an address goes into the configuration, written anew from its value:
    // anything else could add lines to it.
    if (const auto parsed = router ? parseIpv4(*router) : std::nullopt) {
        // A host route outranks the /25 halves of a /24, so the router stays reachable outside the
        // tunnel while its neighbours do not.
        text += "route " + ipv4Text(*parsed) + " 255.255.255.255 net_gateway\n";
    }
    return text;
}

bool LocalNetworkAccess::localNetworkAccess() const {
    return defaults_.boolValue("LocalNetworkAccess", true);
}

void LocalNetworkAccess::localNetworkChanged(bool on) {
    defaults_.set("LocalNetworkAccess", on);
}

std::string LocalNetworkAccess::localNetworkDirectivesForSplitMode(long long mode) const {
    if (mode == kSplitModeOnly) return {};
    const bool accessOn = localNetworkAccess();
    const auto networks = localNetworks(interfaces_.interfaceAddresses());
    std::optional<std::string> router;
    if (!accessOn && !networks.empty()) router = router_.defaultIpv4Router();
    return localNetworkDirectives(mode, accessOn, networks, router);
}

std::string LocalNetworkAccess::lanHintText() {
    return L("Printers and devices on your network stay reachable. Applies on next connect.");
}

}  // namespace kova
