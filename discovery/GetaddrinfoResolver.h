// The system resolver (getaddrinfo), for production only.
#pragma once

#include "discovery/HostResolver.h"

namespace kova {

class GetaddrinfoResolver final : public HostResolver {
  public:
    [[nodiscard]] std::optional<in_addr> resolveIpv4(const std::string& host) const override;
};

}  // namespace kova
