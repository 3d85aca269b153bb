// The home router over UPnP: a fresh mapper per router object, on the system's UDP
// sockets and HTTP. A router may miss one SSDP search (a late answer), so the
// availability question searches once more before it concludes there is no UPnP.
// The system ports must outlive the factory and every router it made.
#pragma once

#include <functional>
#include <string>

#include "personal_server/HomeRouter.h"
#include "personal_server/upnp/UPnPMapper.h"

namespace kova {

class UPnPHomeRouter final : public HomeRouter {
  public:
    explicit UPnPHomeRouter(upnp::UPnPMapperPorts ports) : mapper_(std::move(ports)) {}

    bool isAvailable() override { return mapper_.isAvailable() || mapper_.isAvailable(); }
    std::optional<std::string> externalIPAddress() override { return mapper_.externalIPAddress(); }
    std::optional<std::string> internalClientForUDPExternalPort(std::int32_t port) override {
        return mapper_.internalClientForUDPExternalPort(port);
    }
    bool addUDPMapping(std::int32_t port, const std::string& internalIP,
                       const std::string& description) override {
        return mapper_.addUDPMapping(port, internalIP, port, description);
    }

  private:
    upnp::UPnPMapper mapper_;
};

class UPnPHomeRouterFactory final : public HomeRouterFactory {
  public:
    // `ports` makes the mapper's ports for each new router (any thread).
    explicit UPnPHomeRouterFactory(std::function<upnp::UPnPMapperPorts()> ports)
        : ports_(std::move(ports)) {}
    std::unique_ptr<HomeRouter> makeRouter() override {
        return std::make_unique<UPnPHomeRouter>(ports_());
    }

  private:
    std::function<upnp::UPnPMapperPorts()> ports_;
};

}  // namespace kova
