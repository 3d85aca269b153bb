#include "platform/linux/GetifaddrsNetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kova {

std::optional<std::vector<InterfaceAddress>> GetifaddrsNetworkInterfaces::interfaceAddresses()
    const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        InterfaceAddress entry;
        entry.name = it->ifa_name ? it->ifa_name : "";
        entry.up = (it->ifa_flags & IFF_UP) != 0;
        entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        entry.pointToPoint = (it->ifa_flags & IFF_POINTOPOINT) != 0;
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
            entry.ipv4 = true;
            entry.address =
                ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
            if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
                entry.hasNetmask = true;
                entry.netmask =
                    ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
            }
        }
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace kova
