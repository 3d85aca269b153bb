// The personal server with our own product on both ends (root only): net.kova.server,
// spoken to over its socket, configures and runs Debian's OpenVPN server in a home
// namespace behind a miniupnpd router, and net.kova.helper connects to it from beyond
// the router.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "core/Files.h"
#include "ipc/ServerProtocol.h"
#include "tests/integration/ServerLab.h"

namespace kova::test {
namespace {

using daemon::kRunning;
using daemon::kStarting;
using namespace std::chrono_literals;

constexpr const char* kPing = "/usr/bin/ping";
constexpr const char* kHomeLanAddress = UPnPRouterLab::kRouterLan;
constexpr const char* kInternetAddress = UPnPRouterLab::kInternet;

// System clock on purpose: ping -D stamps replies with Unix time, and the flow check compares the
// two directly.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The time stamps ("[seconds.micros]" from ping -D) of the replies in a ping log.
std::vector<double> replyTimes(const std::string& log) {
    std::vector<double> times;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // A line such as "[1700000000.250000] 64 bytes from ..." yields 1700000000.25: strtod
        // starts behind the bracket and stops at the closing one. Header and summary lines have no
        // stamp and are passed over.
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
        // The logs are read before lab_ is reset, because they are in its directory; one that
        // cannot be read prints as empty.
        if (HasFailure() && lab_) {
            for (const char* name : {"daemon0.log", "daemon1.log"}) {
                std::cerr << name << ":\n" << readFile(lab_->file(name)).value_or("") << "\n";
            }
            std::cerr << "server log:\n"
                      << readFile(lab_->serverDir() + "/logs/openvpn.log").value_or("") << "\n";
        }
        lab_.reset();
    }

    // One echo request with a two-second wait, so an address that stays silent costs about two
    // seconds before it counts as unreachable.
    bool reaches(const std::string& address) {
        return lab_->runIn(lab_->client(), {kPing, "-c", "1", "-W", "2", address});
    }
    // The daemon's state and status info, as getHostStatus answers.
    HostStatus status(DaemonProcess& d) {
        // A fatal assertion needs a void function, so a failed call is recorded with ADD_FAILURE
        // and a default HostStatus is returned. An answer that does not decode gives the default
        // as well.
        auto reply = d.call(kServerOpGetHostStatus);
        if (!reply) {
            ADD_FAILURE() << "getHostStatus: " << reply.error().message;
            return {};
        }
        auto decoded = decodeHostStatus(reply.value());
        return decoded ? decoded.value() : HostStatus{};
    }
    void setLANAccess(DaemonProcess& d, int mode, const std::string& owner) {
        auto reply = d.call(kServerOpSetLANAccess, encodeLANAccessRequest({mode, owner}));
        ASSERT_TRUE(reply && decodeOkReply(reply.value()).value()) << reply.error().message;
    }
    void configureAndStart(DaemonProcess& d) {
        auto configured = d.call(kServerOpConfigure, lab_->configureArguments());
        ASSERT_TRUE(configured) << configured.error().message;
        auto reply = decodeConfigureReply(configured.value());
        ASSERT_TRUE(reply && reply.value().ok) << configured.value().dump();
        EXPECT_TRUE(reply.value().portForwardOpen);
        // Counted before the start request, so a running report that arrives before the wait
        // begins is still found, while earlier reports are not taken for it.
        const auto from = d.pushCount();
        auto started = d.call(kServerOpStartServer);
        ASSERT_TRUE(started) << started.error().message;
        ASSERT_EQ(started.value().value("ok", false), true) << started.value().dump();
        ASSERT_TRUE(d.waitForState(kRunning, 10, from));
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
    // Taken before the daemon runs: the end of the test expects this same value back, whatever it
    // was.
    const std::string forwardingBefore = homeForwarding();
    DaemonProcess& d = lab_->startDaemonProcess();
    ASSERT_EQ(d.failure(), "");
    setLANAccess(d, daemon::kLanNone, kServerLabOwnerCN);
    configureAndStart(d);
    EXPECT_NE(homeTables().find("kova_server"), std::string::npos);

    std::string why;
    ASSERT_TRUE(lab_->connectClient(&why)) << why;
    // The management socket answers once the client is listed.
    HostStatus host;
    for (int i = 0; i < 50; ++i) {
        host = status(d);
        // The default -1 keeps a missing count apart from zero clients. The loop allows 50 tries
        // 100 ms apart, about 5 seconds plus the calls, and host keeps the last answer for the
        // checks below.
        if (host.info.value("clients", -1) == 1) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(host.state, kRunning);
    EXPECT_EQ(host.info.value("clients", -1), 1);
    EXPECT_EQ(host.info.value("portForward", ""), "open");
    EXPECT_TRUE(host.info.contains("pid"));

    // Taken together the two checks show that the tunnel carries traffic and that the home network
    // in particular is refused.
    EXPECT_TRUE(reaches(kInternetAddress)) << "through the home host's NAT";
    EXPECT_FALSE(reaches(kHomeLanAddress)) << "LAN access none";

    setLANAccess(d, daemon::kLanOwner, kServerLabOwnerCN);
    EXPECT_TRUE(reaches(kHomeLanAddress)) << "LAN access owner, the client's name";

    // A flow that runs while the mode changes is cut by the state kill.
    const std::string pingLog = lab_->file("flow.log");
    // Ten requests a second for at most 6 seconds. The switch comes 1.5 seconds in and the watch
    // ends at about 4, so ping would still be running if nothing cut the flow.
    const pid_t flow = lab_->spawnIn(
        lab_->client(), {kPing, "-D", "-n", "-i", "0.1", "-w", "6", kHomeLanAddress}, pingLog);
    ASSERT_NE(flow, 0);
    std::this_thread::sleep_for(1500ms);
    const double switched = wallSeconds();
    setLANAccess(d, daemon::kLanNone, "");
    std::this_thread::sleep_for(2500ms);
    lab_->router().lab().stop(flow, SIGINT);
    const auto times = replyTimes(readFile(pingLog).value_or(""));
    ASSERT_FALSE(times.empty());
    // With switched at 100.0, a last reply between 99.5 and 101.0 passes: the first bound shows
    // the flow was alive, the second leaves a second for the request to take effect. An uncut flow
    // would go on to about 102.5.
    EXPECT_GT(times.back(), switched - 0.5) << "the flow ran until the switch";
    EXPECT_LT(times.back(), switched + 1.0) << "replies went on after the switch";
    RecordProperty("last_reply_after_switch_ms",
                   static_cast<int>((times.back() - switched) * 1000));
    EXPECT_NE(readFile(lab_->file("daemon0.log"))
                  .value_or("")
                  .find("net.kova.server: home network access none — 0 allowed, 1 denied"),
              std::string::npos);

    ASSERT_TRUE(lab_->disconnectClient());
    auto stopped = d.call(kServerOpStopServer);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(homeTables().find("kova_server"), std::string::npos);
    EXPECT_EQ(homeForwarding(), forwardingBefore);
}

// A killed process keeps its /proc entry until its parent reaps it, so state Z, as in "123
// (openvpn) Z 1", counts as gone just like a missing file.
bool gone(pid_t pid) {
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
}

// The second daemon gets no configure or start request, so whatever it hosts comes from what the
// first one left behind.
TEST_F(ServerEndToEnd, ADaemonKilledAndRestartedHostsAgainBeforeAnyClient) {
    DaemonProcess& first = lab_->startDaemonProcess();
    ASSERT_EQ(first.failure(), "");
    configureAndStart(first);
    const auto oldServer = status(first).info.value("pid", 0);
    ASSERT_GT(oldServer, 0);
    first.stop(SIGKILL);
    // Without this check the later one could pass merely because the kill had taken the server
    // down too.
    ASSERT_FALSE(gone(oldServer)) << "a killed daemon leaves its server behind";

    // Restored before the socket exists: the first push to a new connection already
    // says starting or running, and no client has connected yet.
    DaemonProcess& second = lab_->startDaemonProcess();
    ASSERT_EQ(second.failure(), "");
    const HostStatus restored = status(second);
    EXPECT_TRUE(restored.state == kStarting || restored.state == kRunning) << restored.state;
    // Waits for a running report first; the status question covers a server that was already
    // running and sends no new one.
    ASSERT_TRUE(second.waitForState(kRunning, 10) || status(second).state == kRunning);
    EXPECT_TRUE(gone(oldServer)) << "the first instance's server was left running";
    EXPECT_NE(homeTables().find("kova_server"), std::string::npos);

    std::string why;
    ASSERT_TRUE(lab_->connectClient(&why)) << why;
    EXPECT_TRUE(reaches(kInternetAddress));
}

}  // namespace
}  // namespace kova::test
