// The interface addresses from getifaddrs().
#pragma once

#include "core/NetworkInterfaces.h"

namespace kova {

class GetifaddrsNetworkInterfaces final : public NetworkInterfaces {
  public:
    [[nodiscard]] std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override;
};

}  // namespace kova
