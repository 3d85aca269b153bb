/*
 * Lists the host's interface addresses and marks those on real network hardware. Each getifaddrs
 * entry becomes one record, so a device with several addresses appears several times. The hardware
 * test walks the device folder from an interface down through its lower devices until one has a
 * "device" entry, and its answer is remembered per name for the length of one call.
 */
#include "platform/linux/GetifaddrsNetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

namespace kova {

namespace {

// The name becomes one path component below the device folder, so a slash or a dot name, which
// would lead elsewhere, is refused.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Lower devices nest (a VLAN on a bond on cards); a few levels are all there are.
bool physicalAt(const std::string& root, const std::string& name, int depth) {
    // Depths 0 to 4 are looked at; the limit also ends a chain of devices that loops back on
    // itself.
    if (!isPlainName(name) || depth > 4) return false;
    const std::string folder = root + "/" + name;
    struct stat st {};
    if (::lstat((folder + "/device").c_str(), &st) == 0) return true;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string entry = it->path().filename().string();
        // Dropping the six characters of "lower_" turns "lower_eth0" into "eth0", which is looked
        // up again under the root. A bridge over bond0 over eth0 is thus settled at depth 2.
        if (entry.starts_with("lower_") && physicalAt(root, entry.substr(6), depth + 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool isPhysicalLanDevice(const std::string& sysClassNet, const std::string& name) {
    return physicalAt(sysClassNet, name, 0);
}

std::optional<std::vector<InterfaceAddress>> GetifaddrsNetworkInterfaces::interfaceAddresses()
    const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    std::map<std::string, bool> physical;  // each device's folder read once
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        InterfaceAddress entry;
        // An entry without a name gets an empty one, which fails the plain name check and so
        // counts as not physical.
        entry.name = it->ifa_name ? it->ifa_name : "";
        entry.up = (it->ifa_flags & IFF_UP) != 0;
        entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        entry.pointToPoint = (it->ifa_flags & IFF_POINTOPOINT) != 0;
        auto known = physical.find(entry.name);
        if (known == physical.end()) {
            known =
                physical.emplace(entry.name, isPhysicalLanDevice(sysClassNet_, entry.name)).first;
        }
        entry.physicalLan = known->second;
        // Entries without an address, or of another family, are still reported, just without the
        // IPv4 fields filled in.
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
            entry.ipv4 = true;
            // Kept in host byte order, so a /24 mask reads 0xFFFFFF00 on any machine.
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
