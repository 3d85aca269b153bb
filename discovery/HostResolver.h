// Port: turns a host name into an IPv4 address. Blocking; called from probe threads,
// so implementations must be thread-safe. Tests inject a fake so that no name ever
// reaches the system resolver.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

namespace kova {

class HostResolver {
  public:
    virtual ~HostResolver() = default;
    // The first IPv4 address for datagram use, or none when the name does not resolve.
    [[nodiscard]] virtual std::optional<in_addr> resolveIpv4(const std::string& host) const = 0;
};

}  // namespace kova
