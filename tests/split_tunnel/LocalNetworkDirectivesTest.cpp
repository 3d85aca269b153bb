// Local-network route directives as whole texts, and which interface addresses count.
#include "split_tunnel/LocalNetworkDirectives.h"

#include <gtest/gtest.h>

#include "tests/split_tunnel/SplitTunnelFakes.h"

namespace kova {
namespace {

// Compares the complete route text from LocalNetworkAccess with the expected lines for given
// interfaces, router, access setting and mode. A test fills the fixed interface list and router,
// switches access through localNetworkChanged or leaves it at its default, then calls
// directives(). With access on, qualifying subnets go to net_gateway, followed by multicast and
// broadcast. With access off, each subnet is sent to vpn_gateway as two halves, and a known router
// keeps a host route outside the tunnel. Addresses and masks are integers with the first octet in
// the highest byte.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}
// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 shifts
// by 8 and gives 0xFFFFFF00; the valid range is 0 to 32.
constexpr std::uint32_t maskOf(int prefix) {
    return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
}

// Builds an address that passes the flag checks, so a test can switch off one field and know which
// rule excluded it. The prefix and the address range can still disqualify it.
InterfaceAddress lan(const char* name, std::uint32_t address, int prefix) {
    InterfaceAddress a;
    a.name = name;
    a.up = true;
    a.physicalLan = true;
    a.ipv4 = true;
    a.hasNetmask = true;
    a.address = address;
    a.netmask = maskOf(prefix);
    return a;
}

constexpr const char* kAccessHeader = "\n# KOVA local network access (net_gateway)\n";
constexpr const char* kBlockedHeader =
    "\n# KOVA local network blocked (block-local emulation: LAN halves via tunnel)\n";
constexpr const char* kMulticastAndBroadcast =
    "route 224.0.0.0 240.0.0.0 net_gateway\n"
    "route 255.255.255.255 255.255.255.255 net_gateway\n";

class LocalNetworkDirectivesTest : public ::testing::Test {
  protected:
    std::string directives(long long mode) const {
        return access.localNetworkDirectivesForSplitMode(mode);
    }

    MemoryUserDefaults defaults;
    test::FixedInterfaces interfaces;
    test::FixedRouter router;
    // Declared last because members are built in declaration order and this one is given the three
    // above. Tests change the fakes afterwards and the next call sees the new values.
    LocalNetworkAccess access{defaults, interfaces, router};
};

TEST_F(LocalNetworkDirectivesTest, WiFiNetworkWithAccessOn) {
    interfaces.list = {{lan("wlp2s0", ip(192, 168, 1, 23), 24)}};
    router.router = "192.168.1.1";
    EXPECT_TRUE(access.localNetworkAccess());  // absent means on
    EXPECT_EQ(directives(0), std::string(kAccessHeader) +
                                 "route 192.168.1.0 255.255.255.0 net_gateway\n" +
                                 kMulticastAndBroadcast);
    EXPECT_EQ(directives(1), directives(0));
    // No router line is written while access is on, so the router is not looked up, even after
    // three calls.
    EXPECT_EQ(router.asked, 0);
}

TEST_F(LocalNetworkDirectivesTest, SameNetworkWithAccessOffGoesIntoTheTunnelInHalves) {
    interfaces.list = {{lan("wlp2s0", ip(192, 168, 1, 23), 24)}};
    router.router = "192.168.1.1";
    access.localNetworkChanged(false);
    EXPECT_EQ(directives(1), std::string(kBlockedHeader) +
                                 "route 192.168.1.0 255.255.255.128 vpn_gateway\n"
                                 "route 192.168.1.128 255.255.255.128 vpn_gateway\n"
                                 "route 192.168.1.1 255.255.255.255 net_gateway\n");
}

TEST_F(LocalNetworkDirectivesTest, WideNetworkHalvesAndUnknownRouter) {
    interfaces.list = {{lan("eth0", ip(10, 20, 30, 40), 8)}};
    access.localNetworkChanged(false);
    EXPECT_EQ(directives(0), std::string(kBlockedHeader) +
                                 "route 10.0.0.0 255.128.0.0 vpn_gateway\n"
                                 "route 10.128.0.0 255.128.0.0 vpn_gateway\n");
    // Only an address is ever written as the router.
    router.router = "10.0.0.1 255.0.0.0 net_gateway\nup /bin/sh";
    EXPECT_EQ(directives(0), std::string(kBlockedHeader) +
                                 "route 10.0.0.0 255.128.0.0 vpn_gateway\n"
                                 "route 10.128.0.0 255.128.0.0 vpn_gateway\n");
}

TEST_F(LocalNetworkDirectivesTest, OnlyQualifyingAddressesCountAndEachNetworkOnce) {
    auto down = lan("eth1", ip(172, 16, 0, 5), 16);
    down.up = false;
    auto loopback = lan("lo", ip(127, 0, 0, 1), 8);
    loopback.loopback = true;
    auto tunnel = lan("en9", ip(10, 8, 0, 2), 24);
    tunnel.pointToPoint = true;
    // The address and mask would qualify as they stand, so only the cleared ipv4 flag can keep
    // this entry out.
    auto ipv6 = lan("eth0", ip(203, 0, 113, 1), 24);
    ipv6.ipv4 = false;
    auto noMask = lan("eth0", ip(198, 51, 100, 9), 24);
    noMask.hasNetmask = false;
    // Bridges of container and virtual machine managers, with virtual ports only.
    auto virtualBridge = [](const char* name, std::uint32_t address, int prefix) {
        auto a = lan(name, address, prefix);
        // Only this flag differs from a qualifying address; the names play no part in the result.
        a.physicalLan = false;
        return a;
    };
    interfaces.list = {{
        lan("enp3s0", ip(192, 168, 1, 23), 24),
        lan("wlan0", ip(192, 168, 1, 77), 24),  // same subnet, another interface
        lan("eth0", ip(169, 254, 3, 4), 16),    // link-local
        lan("eth0", ip(192, 0, 2, 1), 32),      // host address
        lan("eth0", ip(192, 0, 2, 1), 0),       // no mask
        virtualBridge("tun0", ip(10, 9, 0, 2), 24), virtualBridge("docker0", ip(172, 17, 0, 1), 16),
        virtualBridge("br-3f2a9c1d7e0b", ip(172, 18, 0, 1), 16),
        virtualBridge("virbr0", ip(192, 168, 122, 1), 24),
        virtualBridge("lxcbr0", ip(10, 0, 3, 1), 24), down, loopback, tunnel, ipv6, noMask,
        lan("br0", ip(10, 0, 0, 1), 24),  // a bridge over the machine's card
        lan("bond0", ip(10, 0, 1, 1), 24),
        lan("wlp2s0", ip(192, 168, 1, 5), 25),  // same address range, other prefix
    }};
    EXPECT_EQ(directives(0), std::string(kAccessHeader) +
                                 "route 192.168.1.0 255.255.255.0 net_gateway\n"
                                 "route 10.0.0.0 255.255.255.0 net_gateway\n"
                                 "route 10.0.1.0 255.255.255.0 net_gateway\n"
                                 "route 192.168.1.0 255.255.255.128 net_gateway\n" +
                                 kMulticastAndBroadcast);
}

// The router is written into the configuration only as an address, and only when
// the whole text is one: a NUL cannot hide a directive behind it.
TEST_F(LocalNetworkDirectivesTest, OnlyAWholeAddressIsWrittenAsTheRouter) {
    using namespace std::string_literals;
    interfaces.list = {{lan("eth0", ip(192, 168, 1, 23), 24)}};
    access.localNetworkChanged(false);
    // The halves appear in every row: an unusable router text costs only the router line, not the
    // blocking.
    const std::string halves = std::string(kBlockedHeader) +
                               "route 192.168.1.0 255.255.255.128 vpn_gateway\n"
                               "route 192.168.1.128 255.255.255.128 vpn_gateway\n";
    // The s suffix keeps the embedded NUL, where a plain literal would be cut there and test an
    // ordinary address. The leading NUL is a separate literal because "\01" would be read as one
    // octal escape.
    const std::pair<std::string, std::string> rows[] = {
        {"192.168.1.1", "route 192.168.1.1 255.255.255.255 net_gateway\n"},
        {"192.168.1.1\0\nup /bin/sh"s, ""},
        {"192.168.1.1\0"s, ""},
        {"\0"s + "192.168.1.1", ""},
        {"192.168.1.1\nup /bin/sh", ""},
        {"", ""},
    };
    for (const auto& [reported, line] : rows) {
        // PrintToString escapes the NUL and newline, so a failing row can be told apart in the
        // trace.
        SCOPED_TRACE(::testing::PrintToString(reported));
        router.router = reported;
        EXPECT_EQ(directives(0), halves + line);
    }
}

TEST_F(LocalNetworkDirectivesTest, NoNetworkOnlyListAndFailedEnumeration) {
    router.router = "192.168.1.1";
    struct Case {
        const char* name;
        bool accessOn;
        long long mode;
        // An empty optional means the enumeration itself failed, as distinct from a list in which
        // nothing qualifies.
        std::optional<std::vector<InterfaceAddress>> list;
        std::string text;
    };
    const std::vector<InterfaceAddress> wifi = {lan("wlp2s0", ip(192, 168, 1, 23), 24)};
    auto tunnel = lan("tun0", ip(10, 8, 0, 2), 24);
    tunnel.physicalLan = false;
    const std::vector<InterfaceAddress> none = {tunnel};
    // Mode 2 yields no text whatever the access setting. With access off and nothing to block, the
    // header and router line are left out too, although a router is known. With access on,
    // multicast and broadcast are written even without an interface list.
    const Case cases[] = {
        {"only list, access on", true, 2, wifi, ""},
        {"only list, access off", false, 2, wifi, ""},
        {"access off, no qualifying interface", false, 0, none, ""},
        {"access off, enumeration failed", false, 1, std::nullopt, ""},
        {"access on, enumeration failed", true, 1, std::nullopt,
         std::string(kAccessHeader) + kMulticastAndBroadcast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one access object, so each row sets both the setting and the list rather
        // than inheriting the previous ones.
        access.localNetworkChanged(c.accessOn);
        interfaces.list = c.list;
        EXPECT_EQ(directives(c.mode), c.text);
    }
}

}  // namespace
}  // namespace kova
