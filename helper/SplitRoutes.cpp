/*
 * Turns a split mode and a list of networks into OpenVPN route lines and, alongside, readable
 * routes for the report. A listed text is brought to one canonical form first, so that the
 * duplicate check, the directive and the report speak of the same network. Lines are stored
 * without a newline, which composeOpenVpnConfig() adds.
 */
#include "helper/SplitRoutes.h"

#include <arpa/inet.h>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>

#include "core/AddressText.h"
#include "core/OpenVpnConfigParser.h"

namespace kova::helper {
namespace {

struct Network {
    bool v6 = false;
    std::string address;  // canonical text of the network (host bits cleared)
    int bits = 0;
    std::string mask;  // dotted mask, IPv4 only
};

std::optional<Network> parseCidr(const std::string& cidr) {
    if (hasNul(cidr)) return std::nullopt;
    const auto slash = cidr.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string addr = cidr.substr(0, slash);
    const std::string bitsText = cidr.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty()) {
        return std::nullopt;
    }
    Network n;
    n.bits = bits;
    if (auto v4 = parseIpv4(addr)) {
        if (bits < 0 || bits > 32) return std::nullopt;
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        v4->s_addr = htonl(ntohl(v4->s_addr) & mask);
        n.address = ipv4Text(*v4);
        n.mask = ipv4Text(in_addr{htonl(mask)});
        return n;
    }
    if (auto v6 = parseIpv6(addr)) {
        if (bits < 0 || bits > 128) return std::nullopt;
        for (int i = 0; i < 16; ++i) {
            // Network bits in byte i, held to 0..8. For /20, bytes 0 and 1 keep 8, byte 2 keeps 20
            // - 16 = 4 (mask 0xF0) and the rest are cleared.
            const int keep = std::max(0, std::min(8, bits - i * 8));
            v6->s6_addr[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
        }
        n.v6 = true;
        n.address = ipv6Text(*v6);
        return n;
    }
    return std::nullopt;
}

}  // namespace

Result<SplitRouting> splitRoutingFor(int splitMode, const std::vector<std::string>& cidrs) {
    if (splitMode < 0 || splitMode > 2) {
        return Error{std::string(kProfileErrorDomain), 4,
                     "Unknown split mode " + std::to_string(splitMode) + "."};
    }
    SplitRouting out;
    out.leadingLines.push_back("pull-filter ignore \"redirect-gateway\"");
    auto addRoute = [&out](const std::string& line, const std::string& shown) {
        out.trailingLines.push_back(line);
        out.routesText += shown + "\n";
    };
    // One directive stands for two reported routes here, so addRoute() does not fit.
    if (splitMode != 2) {
        out.trailingLines.push_back("redirect-gateway def1");
        out.routesText += "0.0.0.0/1 via VPN\n128.0.0.0/1 via VPN\n";
    }
    // The list is not looked at in this mode, so `skipped` stays empty.
    if (splitMode == 0) {
        // IPv6 as well, or it would leave beside the tunnel (see the header).
        addRoute("route-ipv6 ::/1", "::/1 via VPN");
        addRoute("route-ipv6 8000::/1", "8000::/1 via VPN");
        out.routesText.pop_back();
        return out;
    }

    std::set<std::string> seen;
    for (const auto& cidr : cidrs) {
        auto net = parseCidr(cidr);
        if (!net) {
            out.skipped.push_back(cidr);
            continue;
        }
        const std::string shown = net->address + "/" + std::to_string(net->bits);
        if (!seen.insert(shown).second) continue;
        if (splitMode == 1) {
            if (net->v6) continue;  // IPv6 is not redirected, so it already goes direct
            addRoute("route " + net->address + " " + net->mask + " net_gateway", shown + " direct");
        } else if (net->v6) {
            addRoute("route-ipv6 " + shown, shown + " via VPN");
        } else {
            addRoute("route " + net->address + " " + net->mask + " vpn_gateway",
                     shown + " via VPN");
        }
    }
    // Mode 2 without a usable entry leaves the text empty, and back() on an empty string is
    // undefined.
    if (!out.routesText.empty() && out.routesText.back() == '\n') out.routesText.pop_back();
    return out;
}

}  // namespace kova::helper
