/*
 * Works on values alone: text goes through parseIpv4 and its number is matched against fixed
 * ranges, while lanIPv4 takes the first fitting entry of a given listing.
 */
#include "personal_server/HostAddresses.h"

#include <arpa/inet.h>

#include "core/AddressText.h"
#include "split_tunnel/LocalNetworkDirectives.h"

namespace kova {

bool isIPv4Text(std::string_view text) {
    return parseIpv4(text).has_value();
}

bool KOVAIsPrivateIPv4(std::string_view text) {
    const auto parsed = parseIpv4(text);
    // Unparsable text counts as private, so callers testing for a public address reject it too.
    if (!parsed) return true;
    const std::uint32_t a = ntohl(parsed->s_addr);
    auto in = [a](std::uint32_t network, int prefix) {
        const std::uint32_t mask = 0xFFFFFFFFu << (32 - prefix);
        return (a & mask) == network;
    };
    return in(0x0A000000u, 8) || in(0x64400000u, 10) || in(0xAC100000u, 12) ||
           in(0xA9FE0000u, 16) || in(0xC0A80000u, 16) || in(0x7F000000u, 8);
}

std::optional<std::string> lanIPv4(const std::optional<std::vector<InterfaceAddress>>& addresses) {
    if (!addresses) return std::nullopt;
    for (const InterfaceAddress& a : *addresses) {
        if (isLocalNetworkAddress(a)) return dottedQuad(a.address);
    }
    return std::nullopt;
}

}  // namespace kova
