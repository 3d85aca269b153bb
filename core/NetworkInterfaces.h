// Port: the machine's interface addresses, as the system lists them. Used to find the
// directly attached networks; tests hand in exact lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kova {

// One address of one interface. IPv4 values are in host byte order.
struct InterfaceAddress {
    std::string name;
    bool up = false;
    bool loopback = false;
    bool pointToPoint = false;
    // A device of the local network: hardware, or a bridge, bond or VLAN over
    // hardware; not a bridge of only virtual ports (containers, virtual machines).
    bool physicalLan = false;
    // False for addresses of other families (IPv6 and the rest): only IPv4 is described.
    bool ipv4 = false;
    bool hasNetmask = false;
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
};

class NetworkInterfaces {
  public:
    virtual ~NetworkInterfaces() = default;
    // Every address in the system's enumeration order, or nothing when the enumeration
    // failed. Callable from any thread.
    [[nodiscard]] virtual std::optional<std::vector<InterfaceAddress>> interfaceAddresses()
        const = 0;
};

// Port: the current IPv4 router (the gateway of the default route).
class DefaultRouter {
  public:
    virtual ~DefaultRouter() = default;
    // The router's address in dotted form, or nothing when there is none or it can't be
    // read. Callable from any thread.
    [[nodiscard]] virtual std::optional<std::string> defaultIpv4Router() const = 0;
};

}  // namespace kova
