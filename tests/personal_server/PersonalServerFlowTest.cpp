// The personal-server agent against real peers on this machine: the daemon's client
// over a Unix socket to the scripted daemon, and the backend client over loopback HTTP
// to the development backend (registration, the check from outside, online, offline,
// deregistration, and its faults). The router and the machine's ports stay fakes.
#include <gtest/gtest.h>

#include <memory>

#include "core/Files.h"
#include "personal_server/ApiHomeServerBackend.h"
#include "personal_server/HostKeys.h"
#include "personal_server/PersonalServerAgent.h"
#include "personal_server/ServerHelperClient.h"
#include "tests/api/DevBackendClientFixture.h"
#include "tests/personal_server/AgentFakes.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tools/kova-scripted-server/ScriptedServer.h"

using namespace kova;
using namespace kova::host_keys;
using namespace std::chrono_literals;

namespace {

// The default stage of -1 marks a setup that did not complete: setUp() returns Outcome{} when its
// wait fails, and neither test expects -1, so a timeout cannot pass for a real verdict.
struct Outcome {
    bool ok = false;
    int stage = -1;
    std::optional<std::string> message;
};

class PersonalServerFlowTest : public test::DevBackendClientFixture {
  protected:
    void SetUp() override {
        DevBackendClientFixture::SetUp();
        ASSERT_FALSE(writeFileAtomically(serverExecutable, "#!/bin/true\n", 0755));
        ScriptedServerOptions options;
        options.socketPath = dir.file("server.sock");
        options.runningAfter = 300ms;
        // This one client is what the first test later reads back through
        // agent->connectedClients().
        options.clients = 1;
        daemon = std::make_unique<ScriptedServer>(queue, daemonLog, options);
        ASSERT_FALSE(daemon->start());
        ServerHelperClientSettings settings{options.socketPath, dir.file("net.kova.server"), "1"};
        // With a given socket the client talks to the daemon already listening there instead of
        // installing one, which is why the daemon is started first.
        settings.givenSocket = true;
        client =
            std::make_unique<ServerHelperClient>(queue, systemLog, defaults, installer, settings);
        homeBackend = std::make_unique<ApiHomeServerBackend>(*endpoints);
        account.token = token;
        account.email = kEmail;
        interfaces.setLan("192.168.1.20");
        agent = std::make_unique<PersonalServerAgent>(PersonalServerAgentPorts{
            queue, defaults, *client, *homeBackend, account, routers, background, udpPorts,
            interfaces, [] { return std::string(); }, serverExecutable});
        client->setDelegate(agent.get());
    }

    // Takes the objects down against the order of their use: the client must stop pointing at the
    // agent before the agent goes, and the agent was built on *client, so it goes before the
    // client. The null check covers a SetUp() that stopped at an ASSERT before the client existed,
    // since gtest still runs TearDown() then.
    void TearDown() override {
        if (client) client->setDelegate(nullptr);
        agent.reset();
        client.reset();
        daemon.reset();
        DevBackendClientFixture::TearDown();
    }

    // Runs the agent's whole setup and pumps until its completion arrives. The callback writes to
    // a local, so it must not fire after this returns. ASSERT macros need a void function, so a
    // failed wait is recorded with EXPECT and the default Outcome is returned.
    Outcome setUp() {
        std::optional<Outcome> outcome;
        agent->setUpWithProgress(nullptr, [&](bool ok, int stage, std::optional<std::string> m) {
            EXPECT_FALSE(outcome.has_value()) << "completed twice";
            outcome = Outcome{ok, stage, std::move(m)};
        });
        EXPECT_TRUE(await(outcome));
        return outcome.value_or(Outcome{});
    }
    // Adapts a call that reports one bool through a completion into a plain return value. The
    // caller's lambda receives the completion to pass on; a completion that does not arrive fails
    // the test and reads as false.
    template <class Operation>
    bool okOf(Operation operation) {
        std::optional<bool> slot;
        operation([&](bool ok) { slot = ok; });
        EXPECT_TRUE(await(slot));
        return slot.value_or(false);
    }

    std::string serverExecutable = dir.file("openvpn");
    RecordingLog daemonLog;
    test::FakeServiceInstaller installer;
    std::unique_ptr<ScriptedServer> daemon;
    std::unique_ptr<ServerHelperClient> client;
    std::unique_ptr<ApiHomeServerBackend> homeBackend;
    test::FakeAccount account;
    test::FakeRouterFactory routers;
    test::InlineBackgroundWork background;
    test::BusyPorts udpPorts;
    test::FakeInterfaces interfaces;
    // Declared last, so that even without TearDown() it would be destroyed before the members it
    // was built on.
    std::unique_ptr<PersonalServerAgent> agent;
};

TEST_F(PersonalServerFlowTest, SetUpRunsTheServerThenStopAndDeleteUndoIt) {
    const Outcome outcome = setUp();
    ASSERT_TRUE(outcome.ok) << outcome.stage << " " << outcome.message.value_or("");
    EXPECT_EQ(outcome.stage, kSetupStageFinished);

    auto servers = backend->personalServers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_TRUE(servers[0].online);
    EXPECT_EQ(servers[0].port, 1984);
    EXPECT_EQ(servers[0].publicIp, "203.0.113.1");
    EXPECT_EQ(agent->serverId(), servers[0].id);
    EXPECT_EQ(agent->hostState(), 2);
    EXPECT_TRUE(agent->configured());
    EXPECT_EQ(jsonString(agent->hostInfo(), "portForward"), "open");
    EXPECT_EQ(agent->connectedClients(), 1);
    EXPECT_FALSE(agent->busy());
    EXPECT_TRUE(agent->isHosting());
    EXPECT_EQ(agent->reachability(), 1);

    EXPECT_TRUE(okOf([&](auto done) { agent->stopWithCompletion(done); }));
    // The stop completion is not taken as proof that the backend has recorded the server as
    // offline, so the queue keeps running until it has, for up to 20 seconds.
    ASSERT_TRUE(queue.runUntil([&] { return !backend->personalServers()[0].online; }, 20s));
    EXPECT_FALSE(agent->isHosting());

    EXPECT_TRUE(okOf([&](auto done) { agent->removeWithCompletion(done); }));
    EXPECT_TRUE(backend->personalServers().empty());
    // Deleting must also clear the stored settings; the key is printed because a bare failure in
    // the loop would not tell which one stayed behind.
    for (const char* key : kRemovedOnDelete) EXPECT_FALSE(defaults.contains(key)) << key;
    EXPECT_FALSE(agent->configured());
}

TEST_F(PersonalServerFlowTest, TheBackendsVerdictsAndRefusals) {
    struct Case {
        const char* name;
        std::function<void(devbackend::DevBackend&)> arrange;
        bool ok;
        int stage;
        std::optional<std::string> message;
    };
    // Two cases differ in one detail: a check that was made and found the server unreachable ends
    // setup at stage 6, while a check that could not be made lets it succeed at stage 8. The other
    // two are refused at stage 2, and the agent must pass on the refusal's text.
    const std::vector<Case> cases = {
        {"not reachable",
         [](auto& b) {
             b.setVerifyOutcome(Json{{"checked", true}, {"reachable", false}});
         },
         false, 6, "Not reachable from the internet."},
        {"check not made",
         [](auto& b) {
             b.setVerifyOutcome(Json{{"checked", false}});
         },
         true, 8, std::nullopt},
        {"server limit", [](auto& b) { b.setPersonalServerLimit(1); }, false, 2,
         "This account already has as many personal servers as it may register."},
        {"session refused",
         [](auto& b) {
             devbackend::Fault fault;
             fault.status = 401;
             fault.body = R"({"error":"Unauthorized"})";
             b.setFault("/api/personal-servers/home", fault);
         },
         false, 2, "Unauthorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts unconfigured, with one server already registered elsewhere
        // for the limit to bite.
        backend->clearFaults();
        // Together with the cleared faults, these two calls reset each backend setting that an
        // arrange step can change, before the removal and registration below use the same backend.
        backend->setPersonalServerLimit(0);
        backend->setVerifyOutcome(Json{{"checked", true}, {"reachable", true}});
        // A case that succeeded, such as "check not made", leaves the agent configured for the
        // next pass.
        if (agent->configured()) {
            EXPECT_TRUE(okOf([&](auto done) { agent->removeWithCompletion(done); }));
        }
        std::optional<Result<Json>> other;
        endpoints->registerHomeServerWithToken(token, "Other", 2000, "", into(other));
        ASSERT_TRUE(await(other));
        // Arranged after "Other" is registered, so that the refusal meets the agent and not this
        // preparation. For the server limit, one server is already there and the limit becomes 1,
        // so the agent's own registration is the one too many.
        c.arrange(*backend);
        const Outcome outcome = setUp();
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(outcome.stage, c.stage);
        EXPECT_EQ(outcome.message, c.message);
        // An unreachable server stays registered but must not be shown as online. The last entry
        // is taken to be the agent's, because "Other" was registered before it.
        if (c.stage == 6) {
            const auto servers = backend->personalServers();
            ASSERT_FALSE(servers.empty());
            EXPECT_FALSE(servers.back().online);
            EXPECT_FALSE(agent->isHosting());
            EXPECT_EQ(agent->verifyFailureCount(), 1);
        }
    }
}

}  // namespace
