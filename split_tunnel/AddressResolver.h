// Port: name lookup for one address family at a time. Blocking; called from the
// split-tunnel worker thread, so implementations must be thread-safe. Tests inject a
// fake: the system resolver's nameserver is off the machine.
#pragma once

#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

struct ResolvedAddress {
    int family = AF_INET;  // AF_INET (4 bytes used) or AF_INET6 (16 bytes)
    std::array<unsigned char, 16> bytes{};

    // The address of a literal, for fakes; nothing when it is not one.
    [[nodiscard]] static std::optional<ResolvedAddress> fromText(std::string_view text);
};

class AddressResolver {
  public:
    virtual ~AddressResolver() = default;
    // The addresses of `host` for `family` (AF_INET or AF_INET6), for stream sockets, in
    // the order the resolver gives them; nothing when the lookup failed.
    [[nodiscard]] virtual std::optional<std::vector<ResolvedAddress>> lookup(
        const std::string& host, int family) const = 0;
};

}  // namespace kova
