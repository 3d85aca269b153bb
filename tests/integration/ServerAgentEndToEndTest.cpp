// The personal-server agent end to end (root only): the application's agent, with its
// router questions and port checks made from the home namespace, sets up net.kova.server
// behind a miniupnpd router through the development backend (registration, the check
// from outside, online), a real client connects through the mapped port, and stop and
// delete leave nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "api/APIClient.h"
#include "api/APIEndpoints.h"
#include "api/CurlHttpTransport.h"
#include "api/DeviceIdentity.h"
#include "core/EventLoopMainQueue.h"
#include "core/Files.h"
#include "kova/BuildSettings.h"
#include "personal_server/ApiHomeServerBackend.h"
#include "personal_server/BackgroundWork.h"
#include "personal_server/HostKeys.h"
#include "personal_server/PersonalServerAgent.h"
#include "personal_server/UPnPHomeRouter.h"
#include "personal_server/UdpPortCheck.h"
#include "personal_server/upnp/UPnPSystemPorts.h"
#include "tests/integration/ServerLab.h"
#include "tests/personal_server/AgentFakes.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tools/kova-devbackend/DevBackend.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "pw-owner";

// Two threads share the work: the test thread runs queue_ while it waits for the agent's
// callbacks, and work_ runs router questions and port checks on a thread that lives in the home
// namespace. The test body itself stays outside that namespace, so it reaches home only through
// work_ or the lab's commands.
class ServerAgentEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = ServerLab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        lab_ = std::make_unique<ServerLab>();
        ASSERT_EQ(lab_->failure(), "");
        daemon_ = &lab_->startDaemonProcess();
        ASSERT_EQ(daemon_->failure(), "");

        devbackend::DevBackendOptions options;
        options.scenario.accounts = {{kServerLabOwnerCN, kPassword, "Owner", 9}};
        // The backend uses the lab's PKI instead of one of its own, so both work with the same
        // certificate material.
        options.pki = lab_->pki();
        backend_ = std::make_unique<devbackend::DevBackend>(options);
        // start() returns an error or nothing, so false means the backend runs.
        ASSERT_FALSE(backend_->start());
        transport_ = std::make_unique<CurlHttpTransport>(queue_);
        client_ = std::make_unique<APIClient>(queue_, *transport_, log_,
                                              std::vector<std::string>{backend_->baseUrl()});
        endpoints_ = std::make_unique<APIEndpoints>(*client_, identity_, *transport_);
        homeBackend_ = std::make_unique<ApiHomeServerBackend>(*endpoints_);

        ServerHelperClientSettings settings{lab_->file("run/" + std::string(kServerSocketName)),
                                            lab_->file("net.kova.server"),
                                            std::string(build::kBuildNumber)};
        settings.givenSocket = true;
        serverClient_ =
            std::make_unique<ServerHelperClient>(queue_, log_, defaults_, installer_, settings);

        // Made on a thread in the home namespace: the router questions and the port
        // checks run on the background thread it starts, so they are asked from home.
        std::thread([this] {
            // A thread started in here inherits the namespace and keeps it after the scope has
            // ended. The join makes sure both objects exist before the test thread uses them.
            NamespaceScope scope(lab_->home());
            upnp_ = std::make_unique<upnp::UPnPSystemPorts>();
            work_ = std::make_unique<ThreadBackgroundWork>();
        }).join();
        // The factory calls back into upnp_ and log_, so it must not be used once upnp_ is reset.
        routers_ = std::make_unique<UPnPHomeRouterFactory>([this] {
            return upnp_->mapperPorts([this](const std::string& line) { log_.write(line); });
        });
        account_.token = backend_->sessionFor(kServerLabOwnerCN);
        account_.email = kServerLabOwnerCN;
        // The home end of the lab's veth is not a physical device, which the LAN rule
        // asks for: the agent is told the address instead.
        interfaces_.setLan(UPnPRouterLab::kHome);
        agent_ = std::make_unique<PersonalServerAgent>(PersonalServerAgentPorts{
            queue_, defaults_, *serverClient_, *homeBackend_, account_, *routers_, *work_,
            udpPorts_, interfaces_, [] { return std::string(); },
            std::string(build::kServerOpenVpnPath)});
        serverClient_->setDelegate(agent_.get());
    }

    // Runs after a skipped or failed SetUp() too, so the members may still be null. The delegate
    // is cleared before its agent goes. work_ then goes before routers_ and upnp_, because jobs on
    // it use them, and lab_ is reset last, since the daemon log printed on a failure is in its
    // directory.
    void TearDown() override {
        if (serverClient_) serverClient_->setDelegate(nullptr);
        agent_.reset();
        work_.reset();
        routers_.reset();
        upnp_.reset();
        serverClient_.reset();
        endpoints_.reset();
        client_.reset();
        transport_.reset();
        backend_.reset();
        if (HasFailure() && lab_) {
            std::cerr << "daemon0.log:\n"
                      << readFile(lab_->file("daemon0.log")).value_or("") << "\nagent log:\n";
            for (const auto& line : log_.lines()) std::cerr << line << "\n";
            for (const auto& line : account_.log) std::cerr << line << "\n";
        }
        lab_.reset();
    }

    // The router's client for `port`, asked from the home namespace.
    std::optional<std::string> routerClientOf(long port) {
        // The first job writes client on the background thread; the second, queued behind it,
        // posts done to queue_. Once done is seen, the first job has finished and client can be
        // read here without a lock. An unavailable router and a port without a mapping both give
        // nullopt.
        std::optional<std::string> client;
        work_->run([&] {
            auto router = routers_->makeRouter();
            client = router->isAvailable()
                         ? router->internalClientForUDPExternalPort(static_cast<int>(port))
                         : std::nullopt;
        });
        std::optional<bool> done;
        work_->run([&] { queue_.post([&] { done = true; }); });
        EXPECT_TRUE(queue_.runUntil([&] { return done.has_value(); }, 60s));
        return client;
    }
    std::string homeTables() {
        return lab_->outputIn(lab_->home(), {"/usr/sbin/nft", "list", "tables"});
    }

    std::unique_ptr<ServerLab> lab_;
    DaemonProcess* daemon_ = nullptr;
    EventLoopMainQueue queue_;
    RecordingLog log_;
    MemoryUserDefaults defaults_;
    DeviceIdentity identity_{defaults_};
    FakeServiceInstaller installer_;
    std::unique_ptr<devbackend::DevBackend> backend_;
    std::unique_ptr<CurlHttpTransport> transport_;
    std::unique_ptr<APIClient> client_;
    std::unique_ptr<APIEndpoints> endpoints_;
    std::unique_ptr<ApiHomeServerBackend> homeBackend_;
    std::unique_ptr<ServerHelperClient> serverClient_;
    std::unique_ptr<upnp::UPnPSystemPorts> upnp_;
    std::unique_ptr<ThreadBackgroundWork> work_;
    std::unique_ptr<UPnPHomeRouterFactory> routers_;
    FakeAccount account_;
    PosixUdpPortCheck udpPorts_;
    FakeInterfaces interfaces_;
    std::unique_ptr<PersonalServerAgent> agent_;
};

// Setup, a real client, stop and delete run in this order on one agent. Besides what the agent
// reports, the checks look where the effects live: the home firewall, the router, the backend and
// the stored defaults.
TEST_F(ServerAgentEndToEnd, SetsUpHostsAClientThenStopAndDeleteLeaveNothing) {
    std::vector<int> stages;
    // Starts empty, which tells a callback that has not come from one that reported failure; the
    // int then holds the stage that came with the result.
    std::optional<std::pair<bool, int>> outcome;
    std::optional<std::string> message;
    agent_->setUpWithProgress([&](int stage, const std::string&) { stages.push_back(stage); },
                              [&](bool ok, int stage, std::optional<std::string> text) {
                                  outcome.emplace(ok, stage);
                                  message = text;
                              });
    ASSERT_TRUE(queue_.runUntil([&] { return outcome.has_value(); }, 120s));
    ASSERT_TRUE(outcome->first) << outcome->second << ": " << message.value_or("");
    // Exact equality asks for each stage once and in rising order, so a skipped or repeated
    // progress call fails the test.
    EXPECT_EQ(stages, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

    const long port = agent_->port();
    EXPECT_EQ(port, 1984);
    EXPECT_EQ(agent_->hostState(), 2);
    EXPECT_EQ(jsonString(agent_->hostInfo(), "portForward"), "open");
    // Asked of the router itself, so this does not rest on the agent's own "open" above.
    EXPECT_EQ(routerClientOf(port), UPnPRouterLab::kHome);
    EXPECT_NE(homeTables().find("kova_server"), std::string::npos);
    const auto servers = backend_->personalServers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_TRUE(servers[0].online);
    // The router's WAN address went to the backend with the registration and online.
    EXPECT_EQ(servers[0].publicIp, UPnPRouterLab::kRouterWan);

    // The client has to aim at the port the agent chose, so the lab is told before it connects.
    lab_->port = static_cast<int>(port);
    std::string why;
    ASSERT_TRUE(lab_->connectClient(&why)) << why;
    bool counted = false;
    // One answer may be older than the client's entry in the server's list, so each round asks
    // again: 50 rounds of up to 200 ms give about 10 seconds.
    for (int i = 0; i < 50 && !counted; ++i) {
        agent_->refreshStatus();
        counted = queue_.runUntil([&] { return agent_->connectedClients() == 1; }, 200ms);
    }
    EXPECT_TRUE(counted);
    ASSERT_TRUE(lab_->disconnectClient());

    std::optional<bool> stopped;
    agent_->stopWithCompletion([&](bool ok) { stopped = ok; });
    ASSERT_TRUE(queue_.runUntil([&] { return stopped.has_value(); }, 60s));
    EXPECT_TRUE(*stopped);
    std::optional<bool> removed;
    agent_->removeWithCompletion([&](bool ok) { removed = ok; });
    ASSERT_TRUE(queue_.runUntil([&] { return removed.has_value(); }, 60s));
    EXPECT_TRUE(*removed);

    // Same search as after setup, with the opposite result expected: the table was there and has
    // to be gone now.
    EXPECT_EQ(homeTables().find("kova_server"), std::string::npos);
    EXPECT_EQ(routerClientOf(port), std::nullopt);
    EXPECT_TRUE(backend_->personalServers().empty());
    // Goes through the product's own list of keys, so a key added to it is checked here too.
    for (const char* key : host_keys::kRemovedOnDelete) {
        EXPECT_FALSE(defaults_.contains(key)) << key;
    }
    EXPECT_FALSE(agent_->isHosting());
}

}  // namespace
}  // namespace kova::test
