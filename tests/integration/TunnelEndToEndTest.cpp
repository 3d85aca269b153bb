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

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "api/APIClient.h"
#include "api/APIEndpoints.h"
#include "api/CurlHttpTransport.h"
#include "api/DeviceIdentity.h"
#include "app/ApiDirectoryEndpoints.h"
#include "app/ApiEventSink.h"
#include "app/ApiGeoService.h"
#include "app/AppDelegate.h"
#include "app/HelperClient.h"
#include "core/EventLoopMainQueue.h"
#include "core/Files.h"
#include "discovery/EventReporter.h"
#include "discovery/ServerProber.h"
#include "discovery/UdpEchoProbe.h"
#include "kova/BuildSettings.h"
#include "tests/helper/TunnelLab.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/ServerRecords.h"
#include "tools/kova-devbackend/DevBackend.h"

namespace kova {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmail = "ann@kova.test";
constexpr const char* kPassword = "pw-for-tests";
constexpr int kBackendPort = 8765;

// IP literals only: no name ever reaches the system resolver.
class LiteralResolver final : public HostResolver {
  public:
    std::optional<in_addr> resolveIpv4(const std::string& host) const override {
        in_addr address{};
        if (inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
        return address;
    }
};

// What the composition root builds, pointed at the backend in the net namespace
// and at the helper started by the bench.
struct ClientStack {
    ClientStack(EventLoopMainQueue& queue, const std::string& base, const std::string& dataHome,
                const std::string& helperSocket, SystemLog& log)
        : http(queue),
          api(queue, http, log, {base}),
          endpoints(api, identity, http),
          directory(endpoints),
          sink(endpoints, api),
          geo(endpoints, api),
          reporter(sink, log),
          prober(queue, probe),
          helper(queue, log, installer,
                 HelperClientSettings{helperSocket, KOVA_HELPER_BINARY,
                                      std::string(build::kBuildNumber)}),
          app(AppPorts{
              .queue = queue,
              .defaults = defaults,
              .systemLog = log,
              .statusMenu = menu,
              .alerts = alerts,
              .makeMainWindow = nullptr,
              .dataHome = dataHome,
              .directoryEndpoints = &directory,
              .eventReporter = &reporter,
              .deviceIdentity = &identity,
              .helperClient = &helper,
              .geo = &geo,
              .prober = &prober,
          }) {
        helper.setDelegate(&app);
        api.setLogHandler([this](const std::string& line) { app.appendLog(line); });
    }
    ~ClientStack() {
        helper.setDelegate(nullptr);
        api.setLogHandler(nullptr);
    }

    CurlHttpTransport http;
    APIClient api;
    MemoryUserDefaults defaults;
    DeviceIdentity identity{defaults};
    APIEndpoints endpoints;
    ApiDirectoryEndpoints directory;
    ApiEventSink sink;
    ApiGeoService geo;
    EventReporter reporter;
    LiteralResolver resolver;
    SystemClock wallClock;
    UdpEchoProbe probe{resolver, wallClock, kBuildProbeConstants, std::chrono::milliseconds(300)};
    ServerProber prober;
    test::FakeServiceInstaller installer;
    HelperClient helper;
    test::FakeStatusMenu menu;
    test::ScriptedAlerts alerts;
    AppDelegate app;
};

class TunnelEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::NetnsLab::runningAsRoot()) {
            GTEST_SKIP() << "needs root for network namespaces, TUN devices and nftables";
        }
        bench_ = std::make_unique<test::TunnelLab>();
        std::string why;
        ASSERT_TRUE(bench_->ready(why)) << why;
        ASSERT_TRUE(bench_->addNetNamespace()) << "cannot build the net namespace";

        devbackend::DevBackendOptions options;
        options.host = test::kNetAddress;
        options.port = kBackendPort;
        options.scenario.accounts = {{kEmail, kPassword, "Ann", 7}};
        options.scenario.servers = {Json{{"id", 1},
                                         {"name", "Lab"},
                                         {"country", "US"},
                                         {"host", test::kServerOuterAddress},
                                         {"port", 1194},
                                         {"proto", Json::array({"udp"})},
                                         {"priority", 1},
                                         {"exit_ipv4", test::kServerNetAddress}}};
        std::optional<Error> started;
        ASSERT_TRUE(test::runInNamespace(bench_->netNs, [&] {
            backend_ = std::make_unique<devbackend::DevBackend>(options);
            started = backend_->start();
        }));
        ASSERT_FALSE(started) << started->message;
        auto written = backend_->writeServerMaterial(bench_->serverMaterialDir());
        ASSERT_FALSE(written) << written->message;
        ASSERT_TRUE(bench_->startServer(1194)) << "the OpenVPN server did not start";
        ASSERT_TRUE(bench_->startHelper()) << "the helper did not start";

        inClient_ = std::make_unique<test::NamespaceScope>(bench_->clientNs);
        ASSERT_TRUE(inClient_->entered());
        stack_ = std::make_unique<ClientStack>(
            queue_, "http://" + std::string(test::kNetAddress) + ":" + std::to_string(kBackendPort),
            dataHome_.path(), bench_->helperSocket(), log_);
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : log_.lines()) std::cerr << line << "\n";
            if (bench_) {
                if (auto text = readFile(bench_->file("helper.log")))
                    std::cerr << "---- helper\n" << *text;
            }
        }
        if (stack_) {
            // Leave no tunnel behind and let the last replies arrive.
            stack_->app.disconnect();
            queue_.runUntil(
                [this] { return stack_->app.connectionState == ConnectionState::Disconnected; },
                10s);
        }
        stack_.reset();
        inClient_.reset();
        if (backend_) backend_->stop();
        backend_.reset();
        bench_.reset();
    }

    AppDelegate& app() { return stack_->app; }

    void signInAndDiscover() {
        std::optional<Result<LoginReply>> login;
        stack_->endpoints.loginWithEmail(kEmail, kPassword, [&login](Result<LoginReply> reply) {
            login.emplace(std::move(reply));
        });
        ASSERT_TRUE(queue_.runUntil([&] { return login.has_value(); }, 20s));
        ASSERT_TRUE(login->ok()) << login->error().message;
        app().authToken = login->value().token;
        app().userEmail = kEmail;
        app().fetchCertFromServer();
        ASSERT_TRUE(
            queue_.runUntil([this] { return app().probeDate.has_value() && !app().probing; }, 30s))
            << "identity, directory and probe run did not finish";
        ASSERT_TRUE(app().cachedIdentity);
        ASSERT_TRUE(app().cachedDirectory);
        app().selectedServerId = 1;
        app().helperReady = true;
    }

    bool waitForState(ConnectionState state, std::chrono::seconds timeout) {
        return queue_.runUntil([&] { return app().connectionState == state; }, timeout);
    }

    bool logged(const std::string& text) const { return log_.contains(text); }

    // Tunnel byte counters as the helper reports them.
    std::pair<std::uint64_t, std::uint64_t> counters() {
        std::optional<Json> info;
        stack_->helper.getStatusWithCompletion(
            [this, &info](std::string, Json i) { queue_.post([&info, i] { info = i; }); });
        queue_.runUntil([&] { return info.has_value(); }, 5s);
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

    std::unique_ptr<test::TunnelLab> bench_;
    std::unique_ptr<devbackend::DevBackend> backend_;
    std::unique_ptr<test::NamespaceScope> inClient_;
    test::TempDir dataHome_;
    EventLoopMainQueue queue_;
    RecordingLog log_;
    std::unique_ptr<ClientStack> stack_;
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
    queue_.runUntil([] { return false; }, 3s);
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
    ASSERT_TRUE(queue_.runUntil([this] { return logged("Connection failed: "); }, 10s));
    EXPECT_TRUE(logged("\"script-security\"")) << "the refusal does not name the option";
    app().disconnect();
    waitForState(ConnectionState::Disconnected, 10s);
    EXPECT_FALSE(fileExists(marker));
    EXPECT_EQ(bench_->helperOpenVpnPid(), 0) << "OpenVPN was started for a refused profile";
}

}  // namespace
}  // namespace kova
