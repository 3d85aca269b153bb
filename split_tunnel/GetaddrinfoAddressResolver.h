// The system resolver (getaddrinfo), for production only.
#pragma once

#include "split_tunnel/AddressResolver.h"

namespace kova {

class GetaddrinfoAddressResolver final : public AddressResolver {
  public:
    [[nodiscard]] std::optional<std::vector<ResolvedAddress>> lookup(const std::string& host,
                                                                     int family) const override;
};

}  // namespace kova
