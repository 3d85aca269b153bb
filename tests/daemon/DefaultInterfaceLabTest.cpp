/*
 * Builds default routes step by step in a private network namespace and checks which interface and
 * router the netlink readers report after each step. The steps go from no default route, to one
 * through a router, to a preferred one without a router. Each reading happens on a short-lived
 * thread inside the namespace.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "daemon/NetlinkDefaultInterface.h"
#include "tests/support/NetnsLab.h"

namespace kova::daemon {
namespace {

// As root: default routes in a namespace of this test, read the way the daemon reads them.
TEST(DefaultInterfaceLab, TheLowestMetricDefaultRouteNamesTheInterface) {
    if (!kova::test::NetnsLab::runningAsRoot()) {
        GTEST_SKIP() << "needs root: creates a network namespace with its own routes";
    }
    kova::test::NetnsLab lab("di");
    const std::string ns = lab.addNamespace("routes");
    ASSERT_FALSE(ns.empty());
    const std::string ip = "/usr/sbin/ip";
    for (const std::string dev : {"uplink0", "ppp7"}) {
        ASSERT_TRUE(
            lab.run(ns, {ip, "link", "add", dev, "type", "veth", "peer", "name", dev + "p"}));
        ASSERT_TRUE(lab.run(ns, {ip, "link", "set", dev, "up"}));
        ASSERT_TRUE(lab.run(ns, {ip, "link", "set", dev + "p", "up"}));
    }
    ASSERT_TRUE(lab.run(ns, {ip, "addr", "add", "192.0.2.2/24", "dev", "uplink0"}));

    std::optional<std::string> interface;
    std::optional<std::string> router;
    const auto readInNamespace = [&] {
        // setns moves only the calling thread, so the test's own thread stays in the original
        // namespace.
        std::thread reader([&] {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
            ::close(fd);
            interface = NetlinkDefaultInterface().name();
            router = NetlinkDefaultRouter().defaultIpv4Router();
        });
        reader.join();
    };
    readInNamespace();
    EXPECT_EQ(interface, std::nullopt);

    ASSERT_TRUE(lab.run(ns, {ip, "route", "add", "default", "via", "192.0.2.1", "dev", "uplink0",
                             "metric", "100"}));
    readInNamespace();
    EXPECT_EQ(interface, "uplink0");
    EXPECT_EQ(router, "192.0.2.1");

    // A point-to-point default without a router, preferred by its metric.
    ASSERT_TRUE(lab.run(ns, {ip, "route", "add", "default", "dev", "ppp7", "metric", "50"}));
    // Metric 50 beats 100, so the interface changes to ppp7. That route has no gateway, so the
    // router still comes from the uplink0 route.
    readInNamespace();
    EXPECT_EQ(interface, "ppp7");
    EXPECT_EQ(router, "192.0.2.1");
}

}  // namespace
}  // namespace kova::daemon
