/*
 * Looks a host name up through getaddrinfo, blocking the caller, and returns the first IPv4
 * address or nothing.
 */
#include "discovery/GetaddrinfoResolver.h"

#include <netdb.h>
#include <sys/socket.h>

namespace kova {

std::optional<in_addr> GetaddrinfoResolver::resolveIpv4(const std::string& host) const {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    std::optional<in_addr> address;
    if (found->ai_family == AF_INET && found->ai_addr != nullptr) {
        // Copied out by value, because freeaddrinfo releases the memory that ai_addr points into.
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    }
    freeaddrinfo(found);
    return address;
}

}  // namespace kova
