// The IPv4 router read from the kernel's main routing table over rtnetlink: the gateway
// of the default route with the lowest metric.
#pragma once

#include "core/NetworkInterfaces.h"

namespace kova {

class NetlinkDefaultRouter final : public DefaultRouter {
  public:
    [[nodiscard]] std::optional<std::string> defaultIpv4Router() const override;
};

}  // namespace kova
