// The personal server with our own product on both ends (root only): the daemon's
// controller configures and runs Debian's OpenVPN server in a home namespace behind a
// miniupnpd router, and net.kova.helper connects to it from beyond the router.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "core/Files.h"
#include "tests/integration/ServerLab.h"

namespace kova::test {
namespace {

using daemon::kRunning;
using daemon::kStarting;
using daemon::ServerController;
using namespace std::chrono_literals;

constexpr const char* kPing = "/usr/bin/ping";
constexpr const char* kHomeLanAddress = UPnPRouterLab::kRouterLan;
constexpr const char* kInternetAddress = UPnPRouterLab::kInternet;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The time stamps ("[seconds.micros]" from ping -D) of the replies in a ping log.
std::vector<double> replyTimes(const std::string& log) {
    std::vector<double> times;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 2 && line[0] == '[' && line.find("bytes from") != std::string::npos) {
            times.push_back(std::strtod(line.c_str() + 1, nullptr));
        }
    }
    return times;
}

class ServerEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = ServerLab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        lab_ = std::make_unique<ServerLab>();
        ASSERT_EQ(lab_->failure(), "");
    }
    void TearDown() override {
        if (HasFailure() && lab_) {
            std::cerr << "daemon log:\n";
            for (const auto& line : lab_->log().lines()) std::cerr << "  " << line << "\n";
            std::cerr << "server log:\n"
                      << readFile(lab_->serverDir() + "/logs/openvpn.log").value_or("") << "\n";
        }
        lab_.reset();
    }

    bool reaches(const std::string& address) {
        return lab_->runIn(lab_->client(), {kPing, "-c", "1", "-W", "2", address});
    }
    void configureAndStart(InProcessDaemon& d) {
        const auto configured = d.call([&](ServerController& c) {
            return c.configureWithServerBinary("/usr/sbin/openvpn", lab_->serverConfig(),
                                               lab_->serverPki(), lab_->port);
        });
        ASSERT_TRUE(configured.ok) << configured.error.value_or("");
        EXPECT_TRUE(configured.portForwardOpen);
        const auto started = d.call([](ServerController& c) { return c.startServer(); });
        ASSERT_EQ(started, std::nullopt) << *started;
        ASSERT_TRUE(d.waitForState(kRunning, 10));
    }
    std::string homeTables() {
        return lab_->outputIn(lab_->home(), {"/usr/sbin/nft", "list", "tables"});
    }
    std::string homeForwarding() {
        return lab_->outputIn(lab_->home(), {"/usr/sbin/sysctl", "-n", "net.ipv4.ip_forward"});
    }

    std::unique_ptr<ServerLab> lab_;
};

TEST_F(ServerEndToEnd, HostsOurClientWithNatAndHomeNetworkAccess) {
    const std::string forwardingBefore = homeForwarding();
    InProcessDaemon& d = lab_->startDaemon();
    d.call([](ServerController& c) { c.setLANAccess(daemon::kLanNone, kServerLabOwnerCN); });
    configureAndStart(d);
    EXPECT_NE(homeTables().find("kova_server"), std::string::npos);

    std::string why;
    ASSERT_TRUE(lab_->connectClient(&why)) << why;
    // The management socket answers once the client is listed.
    long clients = 0;
    for (int i = 0; i < 50 && clients != 1; ++i) {
        clients = d.call([](ServerController& c) { return c.statusInfo().clients.value_or(-1); });
        if (clients != 1) std::this_thread::sleep_for(100ms);
    }
    const auto info = d.call([](ServerController& c) { return c.statusInfo(); });
    EXPECT_EQ(info.state, kRunning);
    EXPECT_EQ(info.clients, 1);
    EXPECT_EQ(info.portForward, "open");
    EXPECT_TRUE(info.pid.has_value());

    EXPECT_TRUE(reaches(kInternetAddress)) << "through the home host's NAT";
    EXPECT_FALSE(reaches(kHomeLanAddress)) << "LAN access none";

    d.call([](ServerController& c) { c.setLANAccess(daemon::kLanOwner, kServerLabOwnerCN); });
    EXPECT_TRUE(reaches(kHomeLanAddress)) << "LAN access owner, the client's name";

    // A flow that runs while the mode changes is cut by the state kill.
    const std::string pingLog = lab_->file("flow.log");
    const pid_t flow = lab_->spawnIn(
        lab_->client(), {kPing, "-D", "-n", "-i", "0.1", "-w", "6", kHomeLanAddress}, pingLog);
    ASSERT_NE(flow, 0);
    std::this_thread::sleep_for(1500ms);
    const double switched = wallSeconds();
    d.call([](ServerController& c) { c.setLANAccess(daemon::kLanNone, ""); });
    std::this_thread::sleep_for(2500ms);
    lab_->router().lab().stop(flow, SIGINT);
    const auto times = replyTimes(readFile(pingLog).value_or(""));
    ASSERT_FALSE(times.empty());
    EXPECT_GT(times.back(), switched - 0.5) << "the flow ran until the switch";
    EXPECT_LT(times.back(), switched + 1.0) << "replies went on after the switch";
    RecordProperty("last_reply_after_switch_ms",
                   static_cast<int>((times.back() - switched) * 1000));
    EXPECT_TRUE(
        lab_->log().contains("net.kova.server: home network access none — 0 allowed, 1 denied"));

    ASSERT_TRUE(lab_->disconnectClient());
    d.call([](ServerController& c) { c.stopServer(); });
    EXPECT_EQ(homeTables().find("kova_server"), std::string::npos);
    EXPECT_EQ(homeForwarding(), forwardingBefore);
}

TEST_F(ServerEndToEnd, ADaemonKilledAndRestartedHostsAgainBeforeAnyClient) {
    InProcessDaemon& first = lab_->startDaemon();
    configureAndStart(first);
    const auto oldPid = first.call([](ServerController& c) { return c.statusInfo().pid; });
    ASSERT_TRUE(oldPid);
    first.kill();

    InProcessDaemon& second = lab_->startDaemon();
    second.call([](ServerController& c) { c.restoreAtLaunch(); });
    EXPECT_EQ(second.call([](ServerController& c) { return c.state(); }), kStarting);
    ASSERT_TRUE(second.waitForState(kRunning, 10));
    EXPECT_NE(::kill(*oldPid, 0), 0) << "the first instance's server was left running";
    EXPECT_NE(homeTables().find("kova_server"), std::string::npos);

    std::string why;
    ASSERT_TRUE(lab_->connectClient(&why)) << why;
    EXPECT_TRUE(reaches(kInternetAddress));
}

}  // namespace
}  // namespace kova::test
