// Local network access: the OpenVPN "route" lines that keep the directly attached IPv4
// networks reachable outside the tunnel, or send them into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/NetworkInterfaces.h"
#include "core/UserDefaults.h"

namespace kova {

// One directly attached IPv4 network (host byte order).
struct LocalNetwork {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    int prefixLength = 0;
    friend bool operator==(const LocalNetwork&, const LocalNetwork&) = default;
};

// An address of the user's own network: IPv4 with a netmask on an up interface that
// is neither loopback nor point-to-point, on a physical LAN device, outside
// 169.254/16, mask neither 0 nor all ones.
[[nodiscard]] bool isLocalNetworkAddress(const InterfaceAddress& address);

// The networks of the qualifying addresses (IPv4 with a netmask on an up interface that
// is neither loopback nor point-to-point, on a physical LAN device, outside
// 169.254/16, mask neither 0 nor all ones), in enumeration order, each network and
// prefix once. A failed enumeration gives none. Only physical devices count: the
// subnets of container and virtual machine bridges are not the user's network, and
// with access off they would be sent into the tunnel, cutting the containers off.
[[nodiscard]] std::vector<LocalNetwork> localNetworks(
    const std::optional<std::vector<InterfaceAddress>>& addresses);

// "a.b.c.d" of a host-order value.
[[nodiscard]] std::string dottedQuad(std::uint32_t value);

// The text to append to the client configuration for `mode`: empty in mode 2; with
// access on, the networks routed to net_gateway plus multicast and broadcast; with
// access off, each network's two halves into the tunnel and the router's host route
// when known (nothing at all without a network).
[[nodiscard]] std::string localNetworkDirectives(long long mode, bool accessOn,
                                                 const std::vector<LocalNetwork>& networks,
                                                 const std::optional<std::string>& router);

// The setting and the directives as of now. Main queue; the ports may be called there.
class LocalNetworkAccess {
  public:
    LocalNetworkAccess(UserDefaults& defaults, const NetworkInterfaces& interfaces,
                       const DefaultRouter& router)
        : defaults_(defaults), interfaces_(interfaces), router_(router) {}

    // "LocalNetworkAccess", true when absent.
    [[nodiscard]] bool localNetworkAccess() const;
    // Stores the checkbox's state.
    void localNetworkChanged(bool on);
    [[nodiscard]] std::string localNetworkDirectivesForSplitMode(long long mode) const;
    [[nodiscard]] static std::string lanHintText();

  private:
    UserDefaults& defaults_;
    const NetworkInterfaces& interfaces_;
    const DefaultRouter& router_;
};

}  // namespace kova
