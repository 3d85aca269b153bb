/*
 * Opens and removes UPnP port mappings against a virtual home router, checking both the router's
 * table and the log line of each step. Home connects the forwarding to that network, a fixed
 * interface list and a recording log. The steps of the test build on one another, because mappings
 * and the router's failure switches last until they are changed.
 */
#include <gtest/gtest.h>

#include "core/SystemLog.h"
#include "core/VirtualMainQueue.h"
#include "daemon/UPnPPortForwarding.h"
#include "tests/personal_server/VirtualLan.h"

namespace kova::daemon {
namespace {

struct FixedInterfaces final : NetworkInterfaces {
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override {
        // The entry without an IPv4 address comes first, so a lookup that took the first eth0
        // would fail.
        InterfaceAddress v6{"eth0", true};
        InterfaceAddress v4{"eth0", true};
        v4.ipv4 = true;
        v4.address = 0xC0A80114;  // 192.168.1.20
        return std::vector<InterfaceAddress>{v6, v4};
    }
};

// The mapping on the virtual home network of the mapper's own tests.
struct Home {
    Home() {
        lan.answerWith("192.168.1.1", "http://192.168.1.1:5000/rootDesc.xml");
        lan.description("http://192.168.1.1:5000/rootDesc.xml", {{"WANIPConnection", "/ctl"}});
        lan.router.controlUrl = "http://192.168.1.1:5000/ctl";
    }
    VirtualMainQueue queue;
    upnp::test::VirtualLan lan{queue};
    std::vector<std::string> upnpLog;
    FixedInterfaces interfaces;
    RecordingLog log;
    // Last, because it is built from the members above.
    UPnPPortForwarding forwarding{lan.ports(&upnpLog), interfaces, log};
};

TEST(UPnPPortForwarding, MapsToTheAddressOfTheDefaultInterfaceAndLogsEachStep) {
    Home home;
    EXPECT_EQ(lanIPv4ForInterface(home.interfaces, "eth0"), "192.168.1.20");
    EXPECT_EQ(lanIPv4ForInterface(home.interfaces, "wlan0"), std::nullopt);

    EXPECT_FALSE(home.forwarding.open(1194, std::nullopt));  // no address: manual, router untouched
    EXPECT_TRUE(home.lan.requests.empty());

    EXPECT_TRUE(home.forwarding.open(1194, "eth0"));
    EXPECT_EQ(home.lan.router.mappings[1194], "192.168.1.20");
    EXPECT_TRUE(home.log.contains(
        "net.kova.server: UPnP map udp/1194 -> 192.168.1.20:1194 ok (entry verified)"));

    // The router now keeps no new entry, so open() has to report failure.
    home.lan.router.dropsAdds = true;
    EXPECT_FALSE(home.forwarding.open(1195, "eth0"));
    EXPECT_TRUE(
        home.log.contains("net.kova.server: UPnP map udp/1195 -> 192.168.1.20:1195 failed "
                          "(refused, or accepted but not kept — see the UPnP: line above)"));

    home.forwarding.remove(1194);
    EXPECT_EQ(home.lan.router.mappings.count(1194), 0u);
    EXPECT_TRUE(home.log.contains("net.kova.server: UPnP unmap udp/1194 ok"));
    home.lan.router.dropsAdds = false;
    ASSERT_TRUE(home.forwarding.open(1196, "eth0"));
    // Set only after 1196 was mapped, so there is an entry the router can refuse to delete.
    home.lan.router.deleteFails = true;
    home.forwarding.remove(1196);
    EXPECT_TRUE(home.log.contains(
        "net.kova.server: UPnP unmap udp/1196 failed (router kept the entry, or no UPnP)"));
}

}  // namespace
}  // namespace kova::daemon
