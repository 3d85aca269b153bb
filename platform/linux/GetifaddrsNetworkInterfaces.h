// The interface addresses from getifaddrs(), each marked physical or not from
// the device folder (/sys/class/net), which tests may give in another place.
#pragma once

#include <string>

#include "core/NetworkInterfaces.h"

namespace kova {

// Whether interface `name` is a device of the local network, read from the
// device folder `sysClassNet`. The rule: a device with a "device" link (a
// network card, Wi-Fi, a USB adapter: hardware the kernel found), or one whose
// lower devices ("lower_*": the ports of a bridge, the members of a bond, the
// parent of a VLAN) include such a device. Bridges made by container and
// virtual machine managers ("docker0", "br-…", "virbr0", "lxcbr0") have only
// virtual ports (veth, tap) and do not count, nor do veth, tun, WireGuard or
// dummy devices.
[[nodiscard]] bool isPhysicalLanDevice(const std::string& sysClassNet, const std::string& name);

class GetifaddrsNetworkInterfaces final : public NetworkInterfaces {
  public:
    explicit GetifaddrsNetworkInterfaces(std::string sysClassNet = "/sys/class/net")
        : sysClassNet_(std::move(sysClassNet)) {}
    [[nodiscard]] std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override;

  private:
    std::string sysClassNet_;
};

}  // namespace kova
