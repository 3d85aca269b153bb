// End to end, as a user meets it: the application core (headless) signs in to
// the development backend, fetches identity and directory, connects through
// net.kova.helper running Debian's OpenVPN to an OpenVPN server, verifies the
// exit address and disconnects. Three network namespaces stand in for the
// machine ("cli"), the VPN server ("srv") and the internet ("net"); nothing
// leaves them. Root only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "core/Files.h"
#include "tests/integration/EndToEndLab.h"
#include "tests/support/ServerRecords.h"

namespace kova {
namespace {

using namespace std::chrono_literals;

class TunnelEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::NetnsLab::runningAsRoot()) {
            GTEST_SKIP() << "needs root for network namespaces, TUN devices and nftables";
        }
        lab_ = std::make_unique<test::EndToEndLab>();
        const std::string why = lab_->start();
        ASSERT_TRUE(why.empty()) << why;
        bench_ = &lab_->tunnel();
    }

    void TearDown() override {
        if (HasFailure() && lab_) {
            for (const auto& line : lab_->log().lines()) std::cerr << line << "\n";
            if (bench_) {
                if (auto text = readFile(bench_->file("helper.log")))
                    std::cerr << "---- helper\n" << *text;
            }
        }
        lab_.reset();
    }

    AppDelegate& app() { return lab_->app(); }

    void signInAndDiscover() {
        const std::string why = lab_->signInAndDiscover();
        ASSERT_TRUE(why.empty()) << why;
    }

    bool waitForState(ConnectionState state, std::chrono::seconds timeout) {
        return lab_->queue().runUntil([&] { return app().connectionState == state; }, timeout);
    }

    bool logged(const std::string& text) const { return lab_->log().contains(text); }

    // Tunnel byte counters as the helper reports them.
    std::pair<std::uint64_t, std::uint64_t> counters() {
        std::optional<Json> info;
        auto& queue = lab_->queue();
        lab_->stack().helper.getStatusWithCompletion(
            [&queue, &info](std::string, Json i) { queue.post([&info, i] { info = i; }); });
        queue.runUntil([&] { return info.has_value(); }, 5s);
        if (!info) return {0, 0};
        return {info->value("bytesReceived", std::uint64_t{0}),
                info->value("bytesSent", std::uint64_t{0})};
    }

    // UDP datagrams from the client namespace (this thread is in it) to the net namespace.
    static void sendToNet(int count) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, test::kNetAddress, &to.sin_addr);
        const std::string payload(1000, 'k');
        for (int i = 0; i < count; ++i) {
            (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof(to));
        }
        ::close(fd);
    }

    std::unique_ptr<test::EndToEndLab> lab_;
    test::TunnelLab* bench_ = nullptr;
};

TEST_F(TunnelEndToEnd, SignsInConnectsVerifiesTheExitCountsTrafficAndDisconnects) {
    signInAndDiscover();
    app().connect();
    ASSERT_TRUE(waitForState(ConnectionState::Connected, 60s))
        << "state " << static_cast<int>(app().connectionState);
    EXPECT_TRUE(logged(std::string("Verified over VPN: ") + test::kServerNetAddress))
        << "exit not verified";
    EXPECT_TRUE(logged("connected via 10.77.0.1"));

    // While connected, traffic to the net namespace leaves the client only inside
    // the tunnel: the outer link carries OpenVPN's UDP and nothing else.
    const std::string capture = bench_->file("outer.pcap");
    const pid_t tcpdump =
        bench_->lab.spawn(bench_->clientNs,
                          {"/usr/bin/tcpdump", "-Z", "root", "--immediate-mode", "-i",
                           bench_->clientOuterLink, "-n", "-U", "-w", capture, "ip"},
                          bench_->file("tcpdump.log"));
    ASSERT_NE(tcpdump, 0);
    for (int i = 0;
         i < 100 &&
         readFile(bench_->file("tcpdump.log")).value_or("").find("listening") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(50ms);
    }
    const auto before = counters();
    sendToNet(50);
    std::pair<std::uint64_t, std::uint64_t> after = before;
    for (int i = 0; i < 30 && after.second <= before.second + 50 * 1000; ++i) {
        std::this_thread::sleep_for(100ms);
        after = counters();
    }
    EXPECT_GT(after.second, before.second + 50 * 1000) << "sent bytes did not move";
    EXPECT_GT(after.first, 0u);
    // Outbound traffic of the client: OpenVPN's UDP to the server and nothing else.
    // (Packets the backend still sends to connections opened before the tunnel
    // arrive on this link too; they are not the client's traffic.)
    const std::string tunnelFilter =
        "ip src 10.77.0.2 and udp and dst host 10.77.0.1 and dst port 1194";
    const std::string outsideFilter =
        "ip src 10.77.0.2 and not (udp and dst host 10.77.0.1 and dst port 1194)";
    auto lines = [&](const std::string& filter) {
        const std::string text =
            bench_->lab.output("", {"/usr/bin/tcpdump", "-r", capture, "-n", filter});
        return std::count(text.begin(), text.end(), '\n');
    };
    // The tunnel datagrams show the capture works; a capture may miss a few of them.
    for (int i = 0; i < 50 && lines(tunnelFilter) < 50; ++i) std::this_thread::sleep_for(100ms);
    bench_->lab.stop(tcpdump, SIGINT);
    EXPECT_GE(lines(tunnelFilter), 25) << "the capture saw no tunnel traffic";
    EXPECT_EQ(lines(outsideFilter), 0)
        << "traffic outside the tunnel:\n"
        << bench_->lab.output("", {"/usr/bin/tcpdump", "-r", capture, "-n", outsideFilter});

    app().disconnect();
    ASSERT_TRUE(waitForState(ConnectionState::Disconnected, 15s));
    EXPECT_FALSE(app().lastErrorMessage);
    EXPECT_FALSE(logged("Disconnect fallback"));
}

TEST_F(TunnelEndToEnd, ServerKilledMidSessionIsConnectionLostWithoutRetry) {
    signInAndDiscover();
    app().connect();
    ASSERT_TRUE(waitForState(ConnectionState::Connected, 60s));
    bench_->killServer(SIGKILL);
    ASSERT_TRUE(waitForState(ConnectionState::Disconnected, 30s));
    EXPECT_EQ(app().lastErrorMessage.value_or(""), "Connection lost");
    // No new attempt follows.
    lab_->queue().runUntil([] { return false; }, 3s);
    EXPECT_EQ(app().connectionState, ConnectionState::Disconnected);
    EXPECT_FALSE(logged("Retrying connection"));
}

TEST_F(TunnelEndToEnd, ProfileThatRunsAShellIsRefusedWithNothingRun) {
    signInAndDiscover();
    const std::string marker = bench_->file("shell-ran");
    app().connectToServer(
        test::record(Json{{"id", 99},
                          {"name", "Imported"},
                          {"profile", "client\ndev tun\nscript-security 2\nup \"/usr/bin/touch " +
                                          marker + "\"\nremote 10.77.0.1 1194\n"}}));
    ASSERT_TRUE(lab_->queue().runUntil([this] { return logged("Connection failed: "); }, 10s));
    EXPECT_TRUE(logged("\"script-security\"")) << "the refusal does not name the option";
    app().disconnect();
    waitForState(ConnectionState::Disconnected, 10s);
    EXPECT_FALSE(fileExists(marker));
    EXPECT_EQ(bench_->helperOpenVpnPid(), 0) << "OpenVPN was started for a refused profile";
}

}  // namespace
}  // namespace kova
