// net.kova.helper with a real OpenVPN client against a real OpenVPN server, in
// network namespaces this test creates. Root only.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "core/Files.h"
#include "ipc/HelperProtocol.h"
#include "kova/BuildSettings.h"
#include "tests/helper/TunnelLab.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

// Each test builds a bench with network namespaces, a running helper and, where needed, an OpenVPN
// server, then drives the helper through a probe on its socket. Requests go out encoded and
// replies come back decoded, while state reports arrive separately and are fetched by their
// position since the probe was made. A normal run gives three reports: 1 for starting, 2 for up, 0
// for down; a failed or broken tunnel ends in 3 instead of 0. Tests therefore have to keep count
// of earlier reports when they connect more than once. Results are checked from outside too,
// through routes, process ids and captured packets.
Json connectArguments(const std::string& config, int splitMode = 0,
                      std::vector<std::string> cidrs = {}) {
    HelperConnectRequest request;
    request.config = config;
    request.splitMode = splitMode;
    request.routeCIDRs = std::move(cidrs);
    return encodeConnectRequest(request);
}

class HelperTunnel : public ::testing::Test {
  protected:
    // A skip or a fatal failure here returns early and keeps the test body from running, but
    // TearDown still runs, possibly with both pointers null.
    void SetUp() override {
        if (!NetnsLab::runningAsRoot())
            GTEST_SKIP() << "needs root for network namespaces and TUN devices";
        bench_ = std::make_unique<TunnelLab>();
        std::string why;
        ASSERT_TRUE(bench_->ready(why)) << why;
        ASSERT_TRUE(bench_->startHelper()) << "the helper did not start";
        probe_ = std::make_unique<HelperProbe>(bench_->helperSocket());
    }
    void TearDown() override {
        // The logs are read before the bench is reset, and only after a failure. The null check
        // covers a SetUp that ended before the bench was made.
        if (HasFailure() && bench_) {
            // What the helper and OpenVPN said, to see why.
            for (const char* log : {"helper.log", "server1194.log", "server1195.log"}) {
                if (auto text = readFile(bench_->file(log)))
                    std::cerr << "---- " << log << "\n" << *text;
            }
        }
        // The probe is a client of the helper that the bench started, so it goes first. The order
        // of the members below gives the same result if they are destroyed without this.
        probe_.reset();
        bench_.reset();
    }

    // Returns a value, so it can't use the ASSERT macros, which need a void function. A failed
    // call is recorded with EXPECT and a default reply handed back, so callers still check
    // reply.ok themselves.
    HelperConnectReply connect(const std::string& config, int splitMode = 0,
                               std::vector<std::string> cidrs = {}) {
        auto reply = probe_->call(kOpConnectWithConfig,
                                  connectArguments(config, splitMode, std::move(cidrs)));
        EXPECT_TRUE(reply.ok());
        if (!reply.ok()) return {};
        auto decoded = decodeConnectReply(reply.value());
        EXPECT_TRUE(decoded.ok());
        return decoded.ok() ? decoded.value() : HelperConnectReply{};
    }
    HelperStatusReply status() {
        // Failures are swallowed and give a default reply, because the tests call this in polling
        // loops. A caller that needs an answer must check the fields it reads.
        auto reply = probe_->call(kOpGetStatus);
        if (!reply.ok()) return {};
        auto decoded = decodeStatusReply(reply.value());
        return decoded.ok() ? decoded.value() : HelperStatusReply{};
    }
    // The tunnel comes up: code 1, then code 2.
    void expectConnected() {
        // Positions 0 and 1 are fixed, so this suits only the first connection of a probe; tests
        // that connect repeatedly compute their own positions. A failed ASSERT leaves this
        // function, not the calling test.
        auto first = probe_->report(0, 10);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->code, 1);
        auto up = probe_->report(1, 30);
        ASSERT_TRUE(up) << "no tunnel-up report";
        ASSERT_EQ(up->code, 2) << up->info.dump();
        EXPECT_EQ(up->info.value("endpoint", ""), kServerOuterAddress);
        EXPECT_NE(up->info.value("routes", "").find("0.0.0.0/1 via VPN"), std::string::npos);
    }

    std::unique_ptr<TunnelLab> bench_;
    std::unique_ptr<HelperProbe> probe_;
};

TEST_F(HelperTunnel, ConnectsCountsTrafficAndDisconnectsOnce) {
    ASSERT_TRUE(bench_->startServer(1194));
    auto version = probe_->call(kOpGetVersion);
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(decodeVersionReply(version.value()).value(), build::kBuildNumber);

    auto reply = connect(bench_->profile(1194));
    ASSERT_TRUE(reply.ok) << reply.message.value_or("");
    expectConnected();
    EXPECT_EQ(status().status, "Connected");

    // Traffic through the tunnel moves the counters (OpenVPN reports them each second).
    ASSERT_TRUE(bench_->lab.sendUdp(bench_->clientNs, kServerTunnelAddress, 9, 20, 1000));
    std::uint64_t received = 0, sent = 0;
    // Gives the counters up to 50 rounds of 100 ms, about five seconds, and ends as soon as both
    // have moved.
    for (int i = 0; i < 50 && (received == 0 || sent == 0); ++i) {
        auto s = status();
        received = s.info.value("bytesReceived", std::uint64_t{0});
        sent = s.info.value("bytesSent", std::uint64_t{0});
        if (received == 0 || sent == 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(received, 0u);
    EXPECT_GT(sent, 0u);

    // Noted while the tunnel is up, so that the check after the disconnect looks at this very
    // process.
    const pid_t openvpn = bench_->helperOpenVpnPid();
    ASSERT_NE(openvpn, 0);
    ASSERT_TRUE(probe_->call(kOpDisconnect).ok());
    auto down = probe_->report(2, 15);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->code, 0);
    EXPECT_FALSE(down->info.contains("error"));
    // There is no polling here: once the report with code 0 has arrived, the process must already
    // be gone.
    EXPECT_FALSE(NetnsLab::alive(openvpn));
    EXPECT_EQ(status().status, "Disconnected");
    ASSERT_TRUE(probe_->call(kOpDisconnect).ok());
    // An extra report would come after the reply to the second disconnect, so it gets a moment to
    // show up. The count must stay at three: 1, 2 and 0.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(probe_->reportCount(), 3u) << "the tunnel was reported down more than once";
}

TEST_F(HelperTunnel, ProfileThatRunsAProgramIsRefusedAndNothingStarts) {
    ASSERT_TRUE(bench_->startServer(1194));
    const std::string marker = bench_->file("up-ran");
    // The profile holds two forbidden options and the message must name script-security, the first
    // of them. The second profile has only "up", which shows that it is refused in its own right.
    auto reply =
        connect(bench_->profile(1194, "script-security 2\nup \"/usr/bin/touch " + marker + "\""));
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.message.value_or("").find("\"script-security\""), std::string::npos)
        << reply.message.value_or("");
    EXPECT_TRUE(reply.refused);
    reply = connect(bench_->profile(1194, "up /bin/sh"));
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.refused);
    EXPECT_NE(reply.message.value_or("").find("\"up\""), std::string::npos)
        << reply.message.value_or("");

    // The checks that follow are for things that must not happen, so they need a delay to mean
    // anything. The marker file would exist if the command had run.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(probe_->reportCount(), 0u);
    EXPECT_EQ(bench_->helperOpenVpnPid(), 0);
    EXPECT_FALSE(fileExists(marker));
    EXPECT_EQ(status().status, "Disconnected");
}

TEST_F(HelperTunnel, ServerRefusingThisVersionIsReportedAsVersionOutdated) {
    ASSERT_TRUE(bench_->startServer(1195, std::string("VERSION_OUTDATED")));
    auto reply = connect(bench_->profile(1195));
    // The request itself succeeds, since the refusal comes from the server later and shows up only
    // as a report. Code 2 never appears, so the down report is at position 1.
    ASSERT_TRUE(reply.ok) << reply.message.value_or("");
    auto first = probe_->report(0, 10);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, 1);
    auto down = probe_->report(1, 30);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->code, 3);
    EXPECT_EQ(down->info.value("error", ""), "VERSION_OUTDATED");
}

TEST_F(HelperTunnel, ServerKilledMidSessionEndsTheTunnelWithoutRetrying) {
    ASSERT_TRUE(bench_->startServer(1194));
    ASSERT_TRUE(connect(bench_->profile(1194)).ok);
    expectConnected();
    const pid_t openvpn = bench_->helperOpenVpnPid();
    // SIGKILL can't be handled, so the server gets no chance to announce its end and the client
    // side has to notice the loss.
    bench_->killServer(SIGKILL);
    auto down = probe_->report(2, 30);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->code, 3);
    EXPECT_FALSE(down->info.contains("error")) << "the application words a broken tunnel itself";
    // OpenVPN is stopped rather than left retrying.
    for (int i = 0; i < 100 && NetnsLab::alive(openvpn); ++i) std::this_thread::sleep_for(100ms);
    // Code 3 may arrive while OpenVPN is still ending, unlike code 0 after a disconnect, which is
    // why up to ten seconds of polling come before this check.
    EXPECT_FALSE(NetnsLab::alive(openvpn));
    EXPECT_EQ(status().status, "Disconnected");
}

// The routes OpenVPN installs in the client namespace for each split mode, and
// that they are gone once the tunnel is down.
TEST_F(HelperTunnel, SplitModesInstallTheirRoutesAndRemoveThem) {
    ASSERT_TRUE(bench_->startServer(1194));
    struct Mode {
        int mode;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Mode> modes = {
        {0,
         {"0.0.0.0/1 via 10.78.0.1", "128.0.0.0/1 via 10.78.0.1", "10.77.0.1 via 10.77.0.1"},
         {"10.99.0.0/24"}},
        {1, {"0.0.0.0/1 via 10.78.0.1", "10.99.0.0/24 via 10.77.0.1"}, {}},
        {2, {"10.99.0.0/24 via 10.78.0.1"}, {"0.0.0.0/1", "128.0.0.0/1"}},
    };
    // Position of the current round's first report. Each round adds three, so the up reports are
    // at 1, 4 and 7 and the down reports at 2, 5 and 8.
    std::size_t reports = 0;
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        auto reply = connect(bench_->profile(1194), m.mode, {"10.99.0.7/24"});
        ASSERT_TRUE(reply.ok) << reply.message.value_or("");
        auto up = probe_->report(reports + 1, 30);
        ASSERT_TRUE(up);
        ASSERT_EQ(up->code, 2);
        const std::string routes =
            bench_->lab.output(bench_->clientNs, {"/usr/sbin/ip", "-4", "route", "show"});
        for (const auto& r : m.present)
            EXPECT_NE(routes.find(r), std::string::npos) << r << " missing:\n" << routes;
        for (const auto& r : m.absent)
            EXPECT_EQ(routes.find(r), std::string::npos) << r << " present:\n" << routes;
        ASSERT_TRUE(probe_->call(kOpDisconnect).ok());
        auto down = probe_->report(reports + 2, 15);
        ASSERT_TRUE(down);
        EXPECT_EQ(down->code, 0);
        reports += 3;
        const std::string after =
            bench_->lab.output(bench_->clientNs, {"/usr/sbin/ip", "-4", "route", "show"});
        EXPECT_EQ(after.find("10.78.0.1"), std::string::npos) << "routes left behind:\n" << after;
        EXPECT_EQ(after.find("10.99.0.0"), std::string::npos) << "routes left behind:\n" << after;
    }
}

// In full-tunnel mode IPv6 goes into the tunnel as IPv4 does: over it when the server
// gives the tunnel IPv6 (with a host route to a server reached over IPv6), and
// nowhere when it does not. Either way none leaves beside the tunnel.
TEST_F(HelperTunnel, FullTunnelKeepsIpv6OffTheOuterLink) {
    ASSERT_TRUE(bench_->addNetNamespace());
    ASSERT_TRUE(bench_->addIpv6());
    struct Case {
        const char* name;
        bool serverIpv6;  // the server listens on IPv6 and gives the tunnel IPv6
    };
    const Case cases[] = {{"server without IPv6", false},
                          {"server with IPv6, reached over it", true}};
    // Whether `routes` has a route for `destination` (not one merely through it).
    auto hasRoute = [](const std::string& routes, const std::string& destination) {
        // The added line break lets the first line match like the others, and the trailing blank
        // stops a longer address that merely begins the same way. A line such as "default via X"
        // does not count as a route for X.
        return ("\n" + routes).find("\n" + destination + " ") != std::string::npos;
    };
    std::size_t reports = 0;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the two rounds' capture and log files apart.
        const std::string tag = std::to_string(++round);
        ASSERT_TRUE(bench_->startServer(1194, std::nullopt, c.serverIpv6));
        std::string profile = bench_->profile(1194);
        if (c.serverIpv6) {
            const std::string remote4 = std::string("remote ") + kServerOuterAddress + " ";
            // The trailing blank limits the match to the whole address. If the profile lacked the
            // text, find would give npos and replace would throw, so a changed profile can't slip
            // through unnoticed.
            profile.replace(profile.find(remote4), remote4.size(),
                            std::string("remote ") + kServerOuterAddress6 + " ");
            // Ten is the length of "proto udp" with its line break, so the whole line is replaced.
            profile.replace(profile.find("proto udp\n"), 10, "proto udp6\n");
        }
        const std::string capture = bench_->file("outer6-" + tag + ".pcap");
        const std::string captureLog = bench_->file("tcpdump6-" + tag + ".log");
        // "-Z root" stops tcpdump from changing user, and immediate mode with "-U" puts each
        // packet in the file as it arrives, so the file can be read while the capture still runs.
        const pid_t tcpdump = bench_->lab.spawn(
            bench_->clientNs,
            {"/usr/bin/tcpdump", "-Z", "root", "--immediate-mode", "-i", bench_->clientOuterLink,
             "-n", "-U", "-w", capture, "ip6", "and", "dst", "host", kNetAddress6},
            captureLog);
        ASSERT_NE(tcpdump, 0);
        // Packets sent before tcpdump listens would be missed. The wait ends after about five
        // seconds without failing; a capture that never started shows up later as a missing port 9
        // packet.
        for (int i = 0;
             i < 100 && readFile(captureLog).value_or("").find("listening") == std::string::npos;
             ++i) {
            std::this_thread::sleep_for(50ms);
        }
        // Before the tunnel IPv6 to the net namespace goes out the outer link (port 9):
        // the capture sees it, so it would see a leak.
        EXPECT_TRUE(bench_->lab.sendUdp(bench_->clientNs, kNetAddress6, 9, 5, 100));

        auto reply = connect(profile, 0);
        ASSERT_TRUE(reply.ok) << reply.message.value_or("");
        auto up = probe_->report(reports + 1, 30);
        ASSERT_TRUE(up) << "no tunnel-up report";
        ASSERT_EQ(up->code, 2) << up->info.dump();
        // The two halves ::/1 and 8000::/1 cover all of IPv6 and beat a default route. They are
        // expected in both rounds, even when the server gives the tunnel no IPv6.
        EXPECT_NE(up->info.value("routes", "").find("::/1 via VPN\n8000::/1 via VPN"),
                  std::string::npos)
            << up->info.dump();
        const std::string routes =
            bench_->lab.output(bench_->clientNs, {"/usr/sbin/ip", "-6", "route", "show"});
        for (const char* r : {"::/1 dev kovatun0", "8000::/1 dev kovatun0"})
            EXPECT_NE(routes.find(r), std::string::npos) << r << " missing:\n" << routes;
        if (c.serverIpv6) {
            // A route for the single address is more specific than either half, so the packets
            // that carry the tunnel stay on the outer link instead of being routed into the
            // tunnel.
            const std::string host =
                std::string(kServerOuterAddress6) + " dev " + bench_->clientOuterLink;
            EXPECT_TRUE(hasRoute(routes, host)) << "no host route to the server:\n" << routes;
        }
        // Asks the kernel which way it would really send a packet, which a listing of routes alone
        // does not settle.
        const std::string path = bench_->lab.output(
            bench_->clientNs, {"/usr/sbin/ip", "-6", "route", "get", kNetAddress6});
        EXPECT_NE(path.find("dev kovatun0"), std::string::npos) << path;
        // In the tunnel (port 10): whatever becomes of it, none on the outer link.
        (void)bench_->lab.sendUdp(bench_->clientNs, kNetAddress6, 10, 20, 100);

        auto count = [&](const std::string& filter) {
            // tcpdump prints one line for each packet here, so counting line breaks counts
            // packets.
            const std::string text =
                bench_->lab.output("", {"/usr/bin/tcpdump", "-r", capture, "-n", filter});
            return std::count(text.begin(), text.end(), '\n');
        };
        // Port 9 packets were sent first. Once they are in the file, the capture has caught up,
        // and the extra pause below covers those sent to port 10.
        for (int i = 0; i < 50 && count("udp dst port 9") < 5; ++i)
            std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(300ms);  // what would leak has had its time
        // SIGINT lets tcpdump close its file properly before the final counts are read.
        bench_->lab.stop(tcpdump, SIGINT);
        // The control for the next check: a count of zero on port 10 proves something only if this
        // capture can see IPv6 at all.
        EXPECT_GE(count("udp dst port 9"), 1) << "the capture saw no direct IPv6";
        EXPECT_EQ(count("udp dst port 10"), 0)
            << "IPv6 left beside the tunnel:\n"
            << bench_->lab.output("", {"/usr/bin/tcpdump", "-r", capture, "-n"});

        ASSERT_TRUE(probe_->call(kOpDisconnect).ok());
        auto down = probe_->report(reports + 2, 15);
        ASSERT_TRUE(down);
        EXPECT_EQ(down->code, 0);
        reports += 3;
        const std::string after =
            bench_->lab.output(bench_->clientNs, {"/usr/sbin/ip", "-6", "route", "show"});
        EXPECT_EQ(after.find("kovatun0"), std::string::npos) << "routes left behind:\n" << after;
        // This route names the outer link, not kovatun0, so the check above would miss it.
        EXPECT_FALSE(hasRoute(after, kServerOuterAddress6)) << "host route left behind:\n" << after;
        // The next round starts another server on the same port with different IPv6 settings.
        bench_->killServer(SIGTERM);
    }
}

TEST_F(HelperTunnel, OpenVpnNeverOutlivesTheHelper) {
    ASSERT_TRUE(bench_->startServer(1194));
    ASSERT_TRUE(connect(bench_->profile(1194)).ok);
    expectConnected();
    const pid_t openvpn = bench_->helperOpenVpnPid();
    ASSERT_NE(openvpn, 0);
    probe_.reset();
    // SIGKILL leaves the helper no chance to stop its child, so OpenVPN has to end without any
    // help from the helper's own shutdown code.
    bench_->killHelper(SIGKILL);
    for (int i = 0; i < 50 && NetnsLab::alive(openvpn); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(NetnsLab::alive(openvpn));
}

// Under the service's unit root keeps CAP_NET_ADMIN only and gains nothing
// through exec. The helper must still set up its folders and socket, start
// OpenVPN with the tunnel device and routes, and serve a client whose program it
// cannot read (this test runs with more capabilities than the helper keeps).
TEST_F(HelperTunnel, UnderTheServiceUnitsPrivilegesTheHelperServesAndRunsATunnel) {
    // SetUp has already started a helper with its default privileges; it is replaced here, with
    // the old probe closed first. The new probe starts without reports, which expectConnected
    // relies on.
    probe_.reset();
    bench_->killHelper(SIGTERM);
    ASSERT_TRUE(bench_->startHelper(TunnelLab::HelperPrivileges::ServiceUnit));
    probe_ = std::make_unique<HelperProbe>(bench_->helperSocket());
    const std::string status =
        readFile("/proc/" + std::to_string(bench_->helperPid()) + "/status").value_or("");
    // Hexadecimal 1000 is bit 12, CAP_NET_ADMIN, and no other bit may be set. The same value in
    // the bounding set keeps exec from adding more.
    EXPECT_NE(status.find("CapEff:\t0000000000001000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("CapBnd:\t0000000000001000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;

    ASSERT_TRUE(bench_->startServer(1194));
    auto reply = connect(bench_->profile(1194));
    ASSERT_TRUE(reply.ok) << reply.message.value_or("");
    expectConnected();
    // The local string named status hides the fixture's method, hence this->.
    EXPECT_EQ(this->status().status, "Connected");
    ASSERT_TRUE(bench_->lab.sendUdp(bench_->clientNs, kServerTunnelAddress, 9, 20, 1000));
    std::uint64_t sent = 0;
    for (int i = 0; i < 50 && sent == 0; ++i) {
        sent = this->status().info.value("bytesSent", std::uint64_t{0});
        if (sent == 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(sent, 0u);
    ASSERT_TRUE(probe_->call(kOpDisconnect).ok());
    auto down = probe_->report(2, 15);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->code, 0);
    const std::string log = readFile(bench_->file("helper.log")).value_or("");
    // The test runs as root, so the client is user 0, and the log must show that the check was
    // skipped for it.
    EXPECT_NE(log.find("check skipped for user 0"), std::string::npos) << log;
}

}  // namespace
}  // namespace kova::test
