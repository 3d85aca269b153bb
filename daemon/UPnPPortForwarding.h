// The router port mapping of the hosted server through the shared UPnP mapper: UDP
// external port = internal port, to this machine's IPv4 address on the default-route
// interface, verified by the mapper; one "net.kova.server: UPnP …" line per map or
// unmap. The mapper is made on first use and kept, so its resolved router is reused.
//
// Blocking (seconds); used on the controller's queue only. The ports must outlive it.
#pragma once

#include <memory>

#include "core/NetworkInterfaces.h"
#include "core/SystemLog.h"
#include "daemon/ServerPorts.h"
#include "personal_server/upnp/UPnPMapper.h"

namespace kova::daemon {

class UPnPPortForwarding final : public PortForwarding {
  public:
    UPnPPortForwarding(upnp::UPnPMapperPorts mapperPorts, const NetworkInterfaces& interfaces,
                       SystemLog& log);
    ~UPnPPortForwarding() override;

    [[nodiscard]] bool open(int port, const std::optional<std::string>& extInterface) override;
    void remove(int port) override;

  private:
    upnp::UPnPMapper& mapper();

    upnp::UPnPMapperPorts mapperPorts_;
    const NetworkInterfaces& interfaces_;
    SystemLog& log_;
    std::unique_ptr<upnp::UPnPMapper> mapper_;
};

// The dotted IPv4 address of the first IPv4 entry of interface `name`, or nothing.
[[nodiscard]] std::optional<std::string> lanIPv4ForInterface(const NetworkInterfaces& interfaces,
                                                             const std::string& name);

}  // namespace kova::daemon
