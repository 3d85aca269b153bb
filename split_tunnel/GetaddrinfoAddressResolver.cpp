/*
 * Converts addresses into ResolvedAddress values, from literal text or from the system resolver's
 * answers. Both ways copy the raw network-order bytes to the front of the byte array and set the
 * family, which tells a reader how many of them count: 4 for IPv4, 16 for IPv6.
 */
#include "split_tunnel/GetaddrinfoAddressResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "core/AddressText.h"

namespace kova {

std::optional<ResolvedAddress> ResolvedAddress::fromText(std::string_view text) {
    ResolvedAddress address;
    if (const auto v4 = parseIpv4(text)) {
        address.family = AF_INET;
        std::memcpy(address.bytes.data(), &*v4, sizeof(in_addr));
        return address;
    }
    if (const auto v6 = parseIpv6(text)) {
        address.family = AF_INET6;
        std::memcpy(address.bytes.data(), &*v6, sizeof(in6_addr));
        return address;
    }
    return std::nullopt;
}

std::optional<std::vector<ResolvedAddress>> GetaddrinfoAddressResolver::lookup(
    const std::string& host, int family) const {
    // getaddrinfo would look up the name before the NUL.
    if (hasNul(host)) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // On failure there is no list to free, so returning early leaks nothing.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::vector<ResolvedAddress> out;
    for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
        if (it->ai_addr == nullptr) continue;
        ResolvedAddress address;
        address.family = it->ai_family;
        // The family decides which socket address structure lies behind ai_addr, so it is tested
        // before the cast.
        if (it->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
            std::memcpy(address.bytes.data(), &in->sin_addr, sizeof(in_addr));
        } else if (it->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ai_addr);
            std::memcpy(address.bytes.data(), &in6->sin6_addr, sizeof(in6_addr));
        } else {
            continue;
        }
        out.push_back(address);
    }
    ::freeaddrinfo(found);
    // The values are copies and outlive the freed list.
    return out;
}

}  // namespace kova
