/*
 * Maps and unmaps the hosted server's UDP port on the router. Opening first turns the interface
 * name into this machine's IPv4 address, then asks the mapper for the entry and logs the outcome;
 * removing needs only the port. Both reach the mapper through mapper(), so whichever runs first
 * creates it.
 */
#include "daemon/UPnPPortForwarding.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kova::daemon {

std::optional<std::string> lanIPv4ForInterface(const NetworkInterfaces& interfaces,
                                               const std::string& name) {
    if (name.empty()) return std::nullopt;
    const auto all = interfaces.interfaceAddresses();
    if (!all) return std::nullopt;
    for (const auto& entry : *all) {
        if (entry.name != name || !entry.ipv4) continue;
        // Entries hold the address in host byte order, while inet_ntop wants network order:
        // 0xC0A8010A comes out as 192.168.1.10.
        in_addr address{htonl(entry.address)};
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

UPnPPortForwarding::UPnPPortForwarding(upnp::UPnPMapperPorts mapperPorts,
                                       const NetworkInterfaces& interfaces, SystemLog& log)
    : mapperPorts_(std::move(mapperPorts)), interfaces_(interfaces), log_(log) {}

UPnPPortForwarding::~UPnPPortForwarding() = default;

upnp::UPnPMapper& UPnPPortForwarding::mapper() {
    if (!mapper_) mapper_ = std::make_unique<upnp::UPnPMapper>(mapperPorts_);
    return *mapper_;
}

bool UPnPPortForwarding::open(int port, const std::optional<std::string>& extInterface) {
    const auto lan = lanIPv4ForInterface(interfaces_, extInterface.value_or(""));
    // Without an address there is nothing to map to, so this fails before the mapper is touched or
    // a line is logged.
    if (!lan) return false;
    const bool ok = mapper().addUDPMapping(port, *lan, port, "KOVA personal server");
    log_.write("net.kova.server: UPnP map udp/" + std::to_string(port) + " -> " + *lan + ":" +
               std::to_string(port) + " " +
               (ok ? "ok (entry verified)"
                   : "failed (refused, or accepted but not kept — see the UPnP: line above)"));
    return ok;
}

void UPnPPortForwarding::remove(int port) {
    // Zero or a negative number is no port, so nothing is sent or logged.
    if (port <= 0) return;
    const bool ok = mapper().removeUDPMapping(port);
    log_.write("net.kova.server: UPnP unmap udp/" + std::to_string(port) + " " +
               (ok ? "ok" : "failed (router kept the entry, or no UPnP)"));
}

}  // namespace kova::daemon
