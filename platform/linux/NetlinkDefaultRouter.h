// The IPv4 router read from the kernel's main routing table over rtnetlink: the gateway
// of the default route with the lowest metric.
#pragma once

#include "core/NetworkInterfaces.h"

namespace kova {

class NetlinkDefaultRouter final : public DefaultRouter {
  public:
    [[nodiscard]] std::optional<std::string> defaultIpv4Router() const override;
    // The interface of that default route (also one without a router, straight out of
    // a point-to-point link), such as "eth0"; nothing when there is none.
    [[nodiscard]] std::optional<std::string> defaultIpv4Interface() const;
};

}  // namespace kova
