/*
 * Checks how splitRoutingFor turns a mode number and a list of CIDRs into OpenVPN configuration
 * lines and a readable route summary. The first test compares the complete result for modes 0, 1
 * and 2 on one shared list. The second puts a malformed entry between two good ones and expects
 * only that entry to be skipped, while an unknown mode fails the whole call.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "helper/SplitRoutes.h"

namespace kova::helper {
namespace {

TEST(SplitRoutes, EachModeRoutesAsItsNameSays) {
    const std::vector<std::string> cidrs = {"203.0.113.7/32", "198.51.100.77/24", "2001:db8::1/64",
                                            "203.0.113.7/32"};
    struct Case {
        int mode;
        std::vector<std::string> trailing;
        std::string routes;
    };
    // Mode 0 sends everything through the VPN and makes no use of the list. Mode 1 does so except
    // for the listed IPv4 networks, which go to net_gateway; the IPv6 entry adds no line there.
    // Mode 2 has no redirect-gateway and routes just the listed networks, IPv6 included, through
    // the VPN.
    const std::vector<Case> cases = {
        {0,
         {"redirect-gateway def1", "route-ipv6 ::/1", "route-ipv6 8000::/1"},
         "0.0.0.0/1 via VPN\n128.0.0.0/1 via VPN\n::/1 via VPN\n8000::/1 via VPN"},
        {1,
         {"redirect-gateway def1", "route 203.0.113.7 255.255.255.255 net_gateway",
          "route 198.51.100.0 255.255.255.0 net_gateway"},
         "0.0.0.0/1 via VPN\n128.0.0.0/1 via VPN\n203.0.113.7/32 direct\n198.51.100.0/24 direct"},
        {2,
         {"route 203.0.113.7 255.255.255.255 vpn_gateway",
          "route 198.51.100.0 255.255.255.0 vpn_gateway", "route-ipv6 2001:db8::/64"},
         "203.0.113.7/32 via VPN\n198.51.100.0/24 via VPN\n2001:db8::/64 via VPN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto routing = splitRoutingFor(c.mode, cidrs);
        ASSERT_TRUE(routing.ok());
        // A pushed redirect-gateway never overrides the mode.
        EXPECT_EQ(routing.value().leadingLines,
                  (std::vector<std::string>{"pull-filter ignore \"redirect-gateway\""}));
        EXPECT_EQ(routing.value().trailingLines, c.trailing);
        EXPECT_EQ(routing.value().routesText, c.routes);
    }
}

// One bad entry (a user's list, a curated map) costs that route only, never the tunnel.
TEST(SplitRoutes, SkipsWhatIsNotACidrAndKeepsTheRest) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL, where a plain literal would end. The last entry is
    // joined from two pieces because "\010" in one literal would be read as a single octal escape.
    const std::string bad[] = {"10.0.0.1", "10.0.0.1/33", "10.0.0.0/-1", "host/24",
                               "10.0.0.0/8 # office", "10.0.0.0/24 net_gateway", "2001:db8::1/129",
                               "10.0.0.0/",
                               // A NUL anywhere: the part before it is not taken for the route.
                               "10.0.0.1\0junk/32"s, "10.0.0.0/8\0"s, "10.0.0.0/8\0\nup /bin/sh"s,
                               "2001:db8::\0x/32"s, "\0"s + "10.0.0.0/8"};
    for (const auto& cidr : bad) {
        // PrintToString shows the NUL bytes escaped, so entries that differ only after a NUL can
        // be told apart in a failure.
        SCOPED_TRACE(::testing::PrintToString(cidr));
        for (const int mode : {1, 2}) {
            SCOPED_TRACE(mode);
            auto routing = splitRoutingFor(mode, {"192.0.2.0/24", cidr, "2001:db8::/48"});
            ASSERT_TRUE(routing.ok()) << routing.error().message;
            // The entry is reported back unchanged, including anything after a NUL.
            EXPECT_EQ(routing.value().skipped, std::vector<std::string>{cidr});
            const std::string good = mode == 1 ? "route 192.0.2.0 255.255.255.0 net_gateway"
                                               : "route 192.0.2.0 255.255.255.0 vpn_gateway";
            const auto& lines = routing.value().trailingLines;
            // The other line is "redirect-gateway def1" in mode 1 and the IPv6 route in mode 2.
            EXPECT_EQ(lines.size(), 2u);  // the good IPv4 route and the mode's other line
            EXPECT_NE(std::find(lines.begin(), lines.end(), good), lines.end());
        }
    }
    EXPECT_TRUE(splitRoutingFor(2, {"10.0.0.0/8"}).value().skipped.empty());
    EXPECT_FALSE(splitRoutingFor(3, {}).ok());
    EXPECT_FALSE(splitRoutingFor(-1, {}).ok());
}

}  // namespace
}  // namespace kova::helper
