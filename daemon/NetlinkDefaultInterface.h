// The default-route interface read from the kernel over rtnetlink. Thread-safe.
#pragma once

#include "daemon/ServerPorts.h"
#include "platform/linux/NetlinkDefaultRouter.h"

namespace kova::daemon {

class NetlinkDefaultInterface final : public DefaultInterface {
  public:
    [[nodiscard]] std::optional<std::string> name() const override {
        return NetlinkDefaultRouter().defaultIpv4Interface();
    }
};

}  // namespace kova::daemon
