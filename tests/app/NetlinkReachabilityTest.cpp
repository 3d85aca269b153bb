// The rtnetlink reachability monitor against real route changes, inside a network
// namespace the test creates (root only).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/linux/NetlinkReachability.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/WaitableQueue.h"

namespace kova::test {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";

TEST(NetlinkReachabilityTest, FollowsTheDefaultRoutesOfItsNamespace) {
    if (!NetnsLab::runningAsRoot()) GTEST_SKIP() << "needs root to create a network namespace";
    NetnsLab lab("reach");
    const std::string ns = lab.addNamespace("a");
    ASSERT_FALSE(ns.empty());
    // A veth pair with both ends inside: its own link state, as a real interface has.
    ASSERT_TRUE(lab.run(ns, {kIp, "link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}));
    ASSERT_TRUE(lab.run(ns, {kIp, "link", "set", "kv1", "up"}));
    ASSERT_TRUE(lab.run(ns, {kIp, "addr", "add", "10.77.0.1/24", "dev", "kv0"}));
    ASSERT_TRUE(lab.run(ns, {kIp, "-6", "addr", "add", "fd00:77::1/64", "dev", "kv0", "nodad"}));
    ASSERT_TRUE(lab.run(ns, {kIp, "link", "set", "kv0", "up"}));

    WaitableQueue queue;
    NetlinkReachability monitor(queue);
    std::vector<bool> reports;
    bool started = false;
    std::optional<bool> initial;
    // The monitor's sockets belong to the namespace of the thread that starts it.
    std::thread inside([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        started = monitor.start([&](bool available) { reports.push_back(available); });
        initial = monitor.currentAvailability();
    });
    inside.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(initial, false);  // addresses and a link, but no default route

    const struct {
        const char* name;
        std::vector<std::string> change;
        bool available;
    } steps[] = {
        {"IPv4 default route added",
         {kIp, "route", "add", "default", "via", "10.77.0.2", "dev", "kv0"},
         true},
        {"IPv4 default route removed", {kIp, "route", "del", "default"}, false},
        {"IPv6 default route added",
         {kIp, "-6", "route", "add", "default", "via", "fd00:77::2", "dev", "kv0"},
         true},
        {"a route elsewhere changes nothing",
         {kIp, "route", "add", "192.0.2.0/24", "via", "10.77.0.3", "dev", "kv0"},
         true},
        {"link down", {kIp, "link", "set", "kv0", "down"}, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = reports.size();
        ASSERT_TRUE(lab.run(ns, step.change));
        if (step.available == (reports.empty() ? false : reports.back())) {
            // No change to report: the table says the same as before.
            queue.pumpUntil([] { return false; }, std::chrono::milliseconds(200));
            EXPECT_EQ(reports.size(), before);
        } else {
            ASSERT_TRUE(queue.pumpUntil([&] { return reports.size() > before; }));
            EXPECT_EQ(reports.back(), step.available);
        }
        EXPECT_EQ(monitor.currentAvailability(), step.available);
    }

    // Nothing arrives once stopped.
    monitor.stop();
    const std::size_t before = reports.size();
    ASSERT_TRUE(lab.run(ns, {kIp, "link", "set", "kv0", "up"}));
    ASSERT_TRUE(lab.run(ns, {kIp, "route", "add", "default", "via", "10.77.0.2", "dev", "kv0"}));
    queue.pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(reports.size(), before);
}

}  // namespace
}  // namespace kova::test
