/*
 * Classifies address text by parsing it with inet_pton, first as IPv4 and then as IPv6.
 */
#include "tools/kova-devbackend/LoopbackAddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace kova::devbackend {

bool isIpLiteral(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool isLoopbackAddress(const std::string& ipLiteral) {
    in_addr v4{};
    if (inet_pton(AF_INET, ipLiteral.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, ipLiteral.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address keeps its IPv4 octets in bytes 12 to 15.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace kova::devbackend
