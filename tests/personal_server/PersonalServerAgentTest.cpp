// The personal-server agent on virtual time with a fake daemon, backend, router and
// machine: the guided setup and each stage's failure, the port choice, the public
// address, the daemon's pushes, start, stop, delete, names and the owner's name, and
// replies that arrive after a newer operation.
#include "personal_server/PersonalServerAgent.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/Files.h"
#include "core/VirtualMainQueue.h"
#include "personal_server/HostAddresses.h"
#include "personal_server/HostKeys.h"
#include "personal_server/PortChoice.h"
#include "tests/personal_server/AgentFakes.h"
#include "tests/support/TempDir.h"

using namespace kova;
using namespace kova::host_keys;

namespace {

// The defaults show a completion that never ran: no calls and stage -1, which no setup stage uses.
struct SetupOutcome {
    int calls = 0;
    bool ok = false;
    int stage = -1;
    std::optional<std::string> message;
    std::vector<int> stages;  // reported through the progress callback
};

// A self-signed certificate whose subject common name is `cn`, as PEM text.
std::string certificateNamed(const std::string& cn) {
    // Makes a real key and certificate, because the agent reads the owner's name out of the PEM
    // text. The key, the certificate and the memory buffer are all freed before returning.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Copies the name as it stands, so the common name has to be added first. Equal issuer and
    // subject make the certificate self-signed.
    X509_set_issuer_name(cert, name);
    // The signature covers the fields set above, so it comes last.
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // `data` points into the buffer's own memory and has no closing zero byte; the text is copied
    // by length before the buffer is freed.
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

// The agent and everything around it; a table case makes a fresh one.
struct AgentRig {
    AgentRig() {
        // The file must exist, or setup fails at its first stage. The write returns an error on
        // failure, hence the check for false.
        EXPECT_FALSE(writeFileAtomically(serverExecutable, "#!/bin/true\n", 0755));
        interfaces.setLan("192.168.1.20");
        backend.registerReply =
            Json{{"server_id", 77},
                 {"port", 1984},
                 {"config", "port 1984\n"},
                 {"pki",
                  {{"ca", "CA"}, {"cert", "CERT"}, {"key", "KEY"}, {"dh", "DH"}, {"taKey", "TA"}}}};
        // The observer keeps a pointer to this rig, and the agent refers to its members, which is
        // why the rig can't be copied.
        agent.addChangeObserver([this] { ++changes; });
    }
    AgentRig(const AgentRig&) = delete;
    AgentRig& operator=(const AgentRig&) = delete;

    PersonalServerAgent::SetupProgress progressInto(SetupOutcome& outcome) {
        // Refers to the caller's outcome, so that must live until the queue has delivered the last
        // progress report.
        return [&outcome](int stage, const std::string& label) {
            // This label comes with an ordinary stage number but isn't that stage's own text, so
            // it is left out of the comparison.
            if (label != "Asking your router…") {
                EXPECT_EQ(label, labelForSetupStage(stage));
            }
            outcome.stages.push_back(stage);
        };
    }
    PersonalServerAgent::SetupCompletion completionInto(SetupOutcome& outcome) {
        return [&outcome](bool ok, int stage, std::optional<std::string> message) {
            ++outcome.calls;
            outcome.ok = ok;
            outcome.stage = stage;
            outcome.message = std::move(message);
        };
    }
    SetupOutcome runSetup() {
        SetupOutcome outcome;
        agent.setUpWithProgress(progressInto(outcome), completionInto(outcome));
        // Thirty virtual seconds outlast the longest wait in a setup, the ten seconds for the
        // running state, so the outcome is final on return.
        queue.advanceSeconds(30);
        return outcome;
    }
    // The server as a finished setup leaves it: configured, registered, running.
    void configuredAndRunning(long port) {
        // The daemon and the stored settings are made to agree before the refresh, so the agent
        // sees one consistent server. The refresh also resolves the public address and sends the
        // owner's name, which later counts in the tests must allow for.
        daemon.info = Json{{"configured", true}, {"port", port}, {"clients", 0}};
        daemon.state = 2;
        defaults.set(kServerId, 77);
        defaults.set(kPort, port);
        defaults.set(kRunning, true);
        agent.refreshStatus();
        queue.runPending();
    }

    test::TempDir dir;
    std::string serverExecutable = dir.file("openvpn");
    VirtualMainQueue queue;
    MemoryUserDefaults defaults;
    test::FakeServerDaemon daemon{queue};
    test::FakeHomeServerBackend backend{queue};
    test::FakeAccount account;
    test::FakeRouterFactory routers;
    test::InlineBackgroundWork background;
    test::BusyPorts udpPorts;
    test::FakeInterfaces interfaces;
    // Declared after everything it refers to, so it is built last and destroyed first. The
    // executable path in turn needs `dir` before it.
    PersonalServerAgent agent{PersonalServerAgentPorts{
        queue, defaults, daemon, backend, account, routers, background, udpPorts, interfaces,
        [] { return std::string("System Person"); }, serverExecutable}};
    int changes = 0;
};

// The fixture is itself a rig, so a test uses the members directly; the table tests leave it idle
// and build their own.
class PersonalServerAgentTest : public ::testing::Test, protected AgentRig {};

TEST_F(PersonalServerAgentTest, SetupWalksEveryStageThenRegistersConfiguresStartsAndGoesOnline) {
    const SetupOutcome outcome = runSetup();

    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.stage, kSetupStageFinished);
    // Each stage is reported once and in order, from the first checks to going online.
    EXPECT_EQ(outcome.stages, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(backend.registered.size(), 1u);
    // Made from the first word of the account's name, "Ada Lovelace".
    EXPECT_EQ(backend.registered[0].name, "Ada’s Home VPN");
    EXPECT_EQ(backend.registered[0].port, 1984);
    EXPECT_EQ(backend.registered[0].publicIP, "203.0.113.1");  // the router's WAN address
    // 1984 is the first candidate and nothing holds it here, so the router maps it to this
    // computer's LAN address.
    EXPECT_EQ(routers.table.mappings.at(1984), "192.168.1.20");
    EXPECT_EQ(daemon.configuredBinary, serverExecutable);
    EXPECT_EQ(daemon.configuredText, "port 1984\n");
    EXPECT_EQ(daemon.configuredPki.taKey, "TA");
    EXPECT_EQ(daemon.configuredPort, 1984);
    EXPECT_EQ(defaults.integer(kServerId), 77);
    EXPECT_EQ(defaults.integer(kPort), 1984);
    EXPECT_FALSE(defaults.boolValue(kManualPortForward));
    EXPECT_EQ(defaults.integer(kReachable), 1);
    EXPECT_TRUE(agent.isHosting());
    ASSERT_EQ(backend.online.size(), 1u);
    EXPECT_EQ(backend.online[0].serverId, 77);
    EXPECT_EQ(backend.online[0].port, 1984);
    EXPECT_EQ(backend.online[0].publicIP, "203.0.113.1");
    // The owner's name went to the daemon before the start.
    ASSERT_FALSE(daemon.ownerNames.empty());
    EXPECT_EQ(daemon.ownerNames[0], "ada@example.com");
    EXPECT_EQ(defaults.string(kOwnerCNSent), "ada@example.com");
    EXPECT_FALSE(agent.busy());
    EXPECT_EQ(agent.hostState(), 2);
    EXPECT_TRUE(agent.configured());
}

TEST_F(PersonalServerAgentTest, EachStageFailsWithItsMessage) {
    struct Case {
        const char* name;
        // Changes one thing in a fresh rig before the setup runs, so each failure has a single
        // cause.
        std::function<void(AgentRig&)> arrange;
        int stage;
        std::string message;
    };
    // Ordered by the stage that fails. Where a failure can come with an empty text, a second row
    // expects the agent's own message in its place.
    const std::vector<Case> cases = {
        {"signed out", [](auto& t) { t.account.token.reset(); }, 0,
         "Sign in first — a personal server belongs to an account."},
        {"no network", [](auto& t) { t.interfaces.addresses.reset(); }, 0,
         "This computer isn’t on a network."},
        {"no server executable", [](auto& t) { ::unlink(t.serverExecutable.c_str()); }, 0,
         "The server component is missing from this app."},
        {"VPN connecting", [](auto& t) { t.account.state = ConnectionState::Connecting; }, 0,
         "Disconnect the VPN first — this computer can use one or host one, not both."},
        {"backend unreachable",
         [](auto& t) {
             t.backend.geoError = Error{"net", 1, "offline"};
         },
         0, "Couldn’t reach KOVA. Check your internet connection."},
        {"every port busy", [](auto& t) { t.udpPorts.allBusy = true; }, 1,
         "No free port was available."},
        {"registration refused",
         [](auto& t) {
             t.backend.registerError = Error{"APIClientErrorDomain", 403, "Server limit reached"};
         },
         2, "Server limit reached"},
        {"registration failed without a text",
         [](auto& t) {
             t.backend.registerError = Error{"APIClientErrorDomain", 500, ""};
         },
         2, "Couldn’t register this server."},
        {"installation declined",
         [](auto& t) {
             t.daemon.installError = Error{"KOVAAuthorizationErrorDomain", 126, "Dismissed."};
         },
         3, "Dismissed."},
        {"installation failed without a text",
         [](auto& t) {
             t.daemon.installError = Error{"x", 1, ""};
         },
         3, "Couldn’t install the background service."},
        {"configuration refused", [](auto& t) { t.daemon.configureError = "bad config"; }, 4,
         "bad config"},
        {"configuration refused without a text", [](auto& t) { t.daemon.configureError = ""; }, 4,
         "Setup didn’t complete."},
        {"start failed", [](auto& t) { t.daemon.startError = "openvpn exited"; }, 5,
         "openvpn exited"},
        {"start failed without a text", [](auto& t) { t.daemon.startError = ""; }, 5,
         "The server didn’t start."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row keeps stored settings and call counts of one case out of the
        // next.
        auto fresh = std::make_unique<AgentRig>();
        c.arrange(*fresh);
        const SetupOutcome outcome = fresh->runSetup();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.stage, c.stage);
        EXPECT_EQ(outcome.message, c.message);
        // The last stage reported is the one that failed, so a progress display stops where the
        // help text applies.
        EXPECT_EQ(outcome.stages.back(), c.stage);
        // A failed setup shows as host state 3, with the same message under "lastError".
        EXPECT_EQ(fresh->agent.hostState(), 3);
        EXPECT_EQ(jsonString(fresh->agent.hostInfo(), "lastError"), c.message);
        EXPECT_FALSE(fresh->agent.busy());
        EXPECT_FALSE(helpForFailedStage(c.stage).empty());
    }
}

TEST_F(PersonalServerAgentTest, UnreachableFromOutsideStopsTheServerAndCountsTheFailure) {
    backend.reachable = false;
    // Two earlier failures, so the count must go on to 3 and not start again at 1.
    defaults.set(kVerifyFails, 2);

    const SetupOutcome outcome = runSetup();

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.stage, 6);
    EXPECT_EQ(outcome.message, "Not reachable from the internet.");
    EXPECT_EQ(defaults.integer(kReachable), 2);
    EXPECT_EQ(defaults.integer(kVerifyFails), 3);
    // The server was already started at stage 5 by the time the check failed, so it has to be
    // stopped again and reported offline, and never online.
    EXPECT_EQ(daemon.answers.count("stop"), 1);
    EXPECT_EQ(backend.offlineIds, (std::vector<std::int64_t>{77}));
    EXPECT_TRUE(backend.online.empty());
    EXPECT_FALSE(agent.isHosting());
    // The host state is left to the daemon's push.
    EXPECT_EQ(agent.hostState(), 2);
    // Exactly one line for the whole setup: the mapping, with this computer's address and the
    // router's WAN address.
    EXPECT_EQ(account.log,
              (std::vector<std::string>{"Router: udp/1984 → 192.168.1.20 (this computer "
                                        "192.168.1.20, router WAN 203.0.113.1)"}));
}

TEST_F(PersonalServerAgentTest, ACheckTheBackendCouldNotMakeCountsAsPassed) {
    // The backend answers that it made no check, which says nothing about the server.
    backend.performed = false;
    defaults.set(kVerifyFails, 3);
    defaults.set(kReachable, 2);

    const SetupOutcome outcome = runSetup();

    EXPECT_TRUE(outcome.ok);
    // The count of failures starts over, but the stored result stays at 2, because nothing new was
    // learned about reachability.
    EXPECT_EQ(defaults.integer(kVerifyFails), 0);
    EXPECT_EQ(defaults.integer(kReachable), 2);  // unchanged
    EXPECT_EQ(backend.online.size(), 1u);
}

TEST_F(PersonalServerAgentTest,
       TheServersOwnPortIsChosenFirstAndARunningServerGoesStraightToTheCheck) {
    configuredAndRunning(41990);
    // A port in use would normally be passed over; here the user of the port is the server itself,
    // so it must still be chosen.
    udpPorts.busy = {41990};  // the server holds it

    const SetupOutcome outcome = runSetup();

    EXPECT_TRUE(outcome.ok);
    // Stages 2 to 5, registering, installing, configuring and starting, are skipped for a server
    // that is registered and running.
    EXPECT_EQ(outcome.stages, (std::vector<int>{0, 1, 6, 7}));
    EXPECT_TRUE(backend.registered.empty());
    EXPECT_EQ(daemon.answers.count("configure"), 0);
    EXPECT_EQ(routers.table.mappings.at(41990), "192.168.1.20");
    // The check uses the stored server id, since no registration returned one.
    EXPECT_EQ(backend.verifiedIds, (std::vector<std::int64_t>{77}));
}

TEST_F(PersonalServerAgentTest, PortChoiceFollowsTheRouterAndTheMachine) {
    struct Case {
        const char* name;
        std::function<void(AgentRig&)> arrange;
        long expectedPort;
    };
    const std::vector<Case> cases = {
        {"without UPnP the first bindable candidate",
         [](auto& t) {
             t.routers.table.available = false;
             // Without a router only the machine decides: 1984 and 1986 are taken, so the third
             // candidate, 1988, is used.
             t.udpPorts.busy = {1984, 1986};
         },
         1988},
        {"a port mapped to another device is passed over",
         [](auto& t) { t.routers.table.mappings[1984] = "192.168.1.99"; }, 1986},
        {"a port already mapped here is taken",
         [](auto& t) { t.routers.table.mappings[1986] = "192.168.1.20"; }, 1984},
        {"refused mappings fall back to the first free candidate",
         [](auto& t) {
             // Together with the loop below this refuses the whole candidate list: 4 low ports and
             // the 59 even ports from 41984 to 42100. With no mapping possible, the first port the
             // machine can bind is taken, 1986, because 1984 is busy.
             t.routers.table.refusedPorts = {1984, 1986, 1988, 1990};
             for (int p = 41984; p <= 42100; p += 2) t.routers.table.refusedPorts.insert(p);
             t.udpPorts.busy = {1984};
         },
         1986},
        {"a preferred port is used unchanged although the machine holds it",
         [](auto& t) {
             // The user's own choice isn't in the candidate list and is kept even though the
             // machine can't bind it.
             t.defaults.set(kPreferredPort, 5000);
             t.udpPorts.busy = {5000};
         },
         5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_unique<AgentRig>();
        c.arrange(*fresh);
        const SetupOutcome outcome = fresh->runSetup();
        EXPECT_TRUE(outcome.ok);
        ASSERT_EQ(fresh->backend.registered.size(), 1u);
        // The registered port is the one the choice ended with, so no other inspection of the
        // agent is needed.
        EXPECT_EQ(fresh->backend.registered[0].port, c.expectedPort);
    }
}

TEST_F(PersonalServerAgentTest, AnInterfaceWithAPublicAddressIsTheExitAddress) {
    // The interface counts as a LAN one but has a public address, so it wins over the different
    // address stored on the next line.
    interfaces.setLan("203.0.113.50");
    defaults.set(kPublicIP, "198.51.100.1");
    EXPECT_EQ(agent.exitIPv4(), "203.0.113.50");
    EXPECT_EQ(agent.publishedIPv4(), "203.0.113.50");

    interfaces.setLan("192.168.1.20");
    // With a private LAN address the stored public address is the exit address again.
    EXPECT_EQ(agent.exitIPv4(), "198.51.100.1");
    EXPECT_EQ(agent.publishedIPv4(), "192.168.1.20");  // not configured: the LAN address
    defaults.remove(kPublicIP);
    // Nothing public is known any more, and the LAN address isn't offered in its place.
    EXPECT_EQ(agent.exitIPv4(), std::nullopt);
}

TEST_F(PersonalServerAgentTest, ACarrierNatRouterSendsThePublicAddressToTheBackendLookup) {
    routers.table.wanAddress = "100.64.1.2";
    backend.geoIP = "not an address";  // noted only when it parses

    const SetupOutcome outcome = runSetup();

    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(agent.behindCarrierNAT());
    // At least once: the number of lookups isn't fixed by this test, only that the answer is the
    // one used below.
    EXPECT_GE(backend.answers.count("publicIPv4"), 1);
    EXPECT_EQ(defaults.string(kPublicIP), "198.51.100.9");
    ASSERT_EQ(backend.registered.size(), 1u);
    EXPECT_EQ(backend.registered[0].publicIP, "198.51.100.9");
    EXPECT_EQ(backend.online[0].publicIP, "198.51.100.9");
}

TEST_F(PersonalServerAgentTest, RetryChecksAgainOnTheSamePortAndSetsUpAnewOnAnother) {
    configuredAndRunning(1984);
    SetupOutcome same;
    agent.retryReachabilityWithProgress(progressInto(same), completionInto(same));
    // Read before the queue moves, so the title must be set inside the call itself.
    EXPECT_EQ(agent.busyTitle(), "Asking your router…");
    queue.advanceSeconds(30);
    EXPECT_TRUE(same.ok);
    // The server is running, so the retry goes from the port straight to the check and never
    // touches the start stage.
    EXPECT_EQ(same.stages, (std::vector<int>{1, 6, 7}));
    EXPECT_EQ(daemon.answers.count("start"), 0);

    // Stopped: started again before the check.
    defaults.set(kRunning, false);
    // The daemon must report stopped as well, since the refresh below takes its state from there.
    daemon.state = 0;
    agent.refreshStatus();
    queue.runPending();
    SetupOutcome stopped;
    agent.retryReachabilityWithProgress(progressInto(stopped), completionInto(stopped));
    queue.advanceSeconds(30);
    EXPECT_TRUE(stopped.ok);
    EXPECT_EQ(stopped.stages, (std::vector<int>{1, 5, 6, 7}));
    // The count runs over the whole test and was 0 after the first retry, so this is the one start
    // of the second.
    EXPECT_EQ(daemon.answers.count("start"), 1);
    EXPECT_TRUE(backend.registered.empty());

    // Its port taken by another device: the whole setup.
    routers.table.mappings[1984] = "192.168.1.99";
    SetupOutcome moved;
    agent.retryReachabilityWithProgress(progressInto(moved), completionInto(moved));
    queue.advanceSeconds(30);
    EXPECT_TRUE(moved.ok);
    ASSERT_EQ(backend.registered.size(), 1u);
    // 1984 now belongs to another device, so the new setup registers the next candidate.
    EXPECT_EQ(backend.registered[0].port, 1986);
}

TEST_F(PersonalServerAgentTest, SetupWaitsForTheRunningStateAtMostTenSeconds) {
    daemon.answers.held.insert("status");  // the daemon never answers a status question
    SetupOutcome outcome;
    agent.setUpWithProgress(progressInto(outcome), completionInto(outcome));
    // A tenth of a second is enough to walk through the fakes to stage 5, where the setup waits
    // for a running server.
    queue.advanceSeconds(0.1);
    EXPECT_EQ(outcome.stages.back(), 5);
    // Status replies read the state when they are delivered, so even those asked earlier now say
    // 1, which is not yet running. Polling goes on.
    daemon.state = 1;
    daemon.answers.release("status");
    // The clock is at 9.9 seconds, just inside the limit, and half a second later it is past it.
    queue.advanceSeconds(9.8);
    EXPECT_EQ(outcome.stages.back(), 5);
    queue.advanceSeconds(0.5);
    EXPECT_EQ(outcome.stages.back(), 7);
    // Twenty polls within ten seconds come to about two a second. Held requests are counted too.
    EXPECT_EQ(daemon.answers.count("status"), 21);  // twenty polls and the final refresh
    // Running out of time is not a failure here: the setup goes on to the check, and that decides.
    EXPECT_TRUE(outcome.ok);
}

TEST_F(PersonalServerAgentTest, PushesWhileBusyLeaveTheDisplayUntilTheServerSettles) {
    configuredAndRunning(1984);
    // Keeps the stop unfinished, so the agent stays busy while the pushes arrive.
    daemon.answers.held.insert("stop");
    bool stopped = false;
    agent.stopWithCompletion([&](bool ok) { stopped = ok; });
    EXPECT_TRUE(agent.busy());
    EXPECT_TRUE(agent.stopping());
    EXPECT_EQ(agent.busyTitle(), "Stopping…");

    const int before = changes;
    // State 1 with four clients is a passing state during a stop: neither the state, the client
    // count nor the observers may change.
    agent.hostStateDidChange(1, Json{{"configured", true}, {"clients", 4}});
    EXPECT_EQ(agent.hostState(), 2);
    EXPECT_EQ(agent.connectedClients(), 0);
    EXPECT_EQ(changes, before);

    // State 3 is settled, so it ends the busy time at once, before the stop itself has been
    // answered.
    agent.hostStateDidChange(3, Json{{"configured", true}, {"error", "x"}});
    EXPECT_FALSE(agent.busy());
    EXPECT_EQ(agent.hostState(), 3);
    EXPECT_FALSE(agent.isHosting());
    EXPECT_GT(changes, before);

    daemon.answers.release("stop");
    queue.runPending();
    // The late answer still completes the stop, and the backend is still told the server is
    // offline.
    EXPECT_TRUE(stopped);
    EXPECT_EQ(backend.offlineIds, (std::vector<std::int64_t>{77}));
}

TEST_F(PersonalServerAgentTest, StartGoesOnlineAndAFailedStartSaysWhy) {
    configuredAndRunning(1984);
    // Only the stored flag is cleared, so a successful start has to set it for isHosting() to be
    // true below.
    defaults.set(kRunning, false);
    std::optional<bool> ok;
    agent.startWithCompletion([&](bool result, std::optional<std::string>) { ok = result; });
    EXPECT_EQ(agent.busyTitle(), "Starting…");
    queue.runPending();
    EXPECT_EQ(ok, true);
    EXPECT_TRUE(agent.isHosting());
    EXPECT_EQ(backend.online.size(), 1u);
    EXPECT_FALSE(agent.busy());

    // A failure without a text, which the agent must replace with its own message both in the
    // completion and under "lastError".
    daemon.startError = "";
    std::optional<std::string> message;
    agent.startWithCompletion([&](bool, std::optional<std::string> text) { message = text; });
    queue.runPending();
    EXPECT_EQ(message, "The server didn’t start.");
    EXPECT_EQ(agent.hostState(), 3);
    EXPECT_EQ(jsonString(agent.hostInfo(), "lastError"), "The server didn’t start.");
}

TEST_F(PersonalServerAgentTest, DeleteForgetsTheThirteenKeysButKeepsTheDaemonVersion) {
    configuredAndRunning(1984);
    for (const char* key : kRemovedOnDelete) {
        // Fills in the missing keys so that each one has something to remove. Keys already set
        // keep their values: the server id must still be 77 for the deregistration below.
        if (!defaults.contains(key)) defaults.set(key, 1);
    }
    // Belongs to the installed daemon and not to the server, so a delete has to leave it alone.
    defaults.set("kovaServerDaemonVersion", "7");
    std::optional<bool> ok;
    agent.removeWithCompletion([&](bool result) { ok = result; });
    EXPECT_EQ(agent.busyTitle(), "Deleting…");
    EXPECT_TRUE(agent.stopping());
    queue.runPending();

    // The delete succeeds although the fake backend answers the deregistration with false.
    EXPECT_EQ(ok, true);
    EXPECT_EQ(backend.deregisteredIds, (std::vector<std::int64_t>{77}));
    for (const char* key : kRemovedOnDelete) EXPECT_FALSE(defaults.contains(key)) << key;
    // This key is kept with the value false instead of being removed.
    EXPECT_TRUE(defaults.contains(kRunning));
    EXPECT_FALSE(defaults.boolValue(kRunning));
    EXPECT_EQ(defaults.string("kovaServerDaemonVersion"), "7");
    EXPECT_EQ(agent.hostState(), 0);
    EXPECT_EQ(agent.hostInfo(), (Json{{"configured", false}}));
    EXPECT_FALSE(agent.busy());
}

TEST_F(PersonalServerAgentTest, AnAddressLearnedAfterADeleteIsNotKept) {
    configuredAndRunning(1984);
    backend.answers.held.insert("publicIPv4");
    // With no router to ask, the address can only come from the backend, whose answer is held.
    routers.table.available = false;
    agent.resolvePublicIPv4WithCompletion(nullptr);
    // Runs far enough for the lookup to be asked and held; the delete then overtakes it.
    queue.runPending();
    agent.removeWithCompletion(nullptr);
    queue.runPending();
    // The old answer arrives when there is no server any more. Storing it would bring back keys
    // that the delete has just removed.
    backend.answers.release("publicIPv4");
    queue.runPending();
    EXPECT_FALSE(defaults.contains(kPublicIP));
    EXPECT_FALSE(defaults.contains(kCarrierNAT));
}

TEST_F(PersonalServerAgentTest, AStopDuringTheCheckEndsTheSetupWithoutPublishingTheServer) {
    // Keeps the setup waiting at stage 6, after the server was started and before it is published.
    backend.answers.held.insert("verify");
    SetupOutcome outcome;
    agent.setUpWithProgress(progressInto(outcome), completionInto(outcome));
    queue.advanceSeconds(5);
    EXPECT_EQ(outcome.stages.back(), 6);
    bool stopped = false;
    // The stop completes on its own, without waiting for the check.
    agent.stopWithCompletion([&](bool) { stopped = true; });
    queue.runPending();
    EXPECT_TRUE(stopped);
    // The backend's answer is a success, but it belongs to the setup the stop has overtaken, so it
    // must not publish the server.
    backend.answers.release("verify");
    queue.advanceSeconds(5);

    // The interrupted setup still calls its completion, once, as a failure of the stage it was in.
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.stage, 6);
    EXPECT_TRUE(backend.online.empty());
    EXPECT_FALSE(agent.isHosting());
    EXPECT_FALSE(agent.busy());
}

TEST_F(PersonalServerAgentTest, NamesAreTrimmedCutAndSentToTheBackend) {
    EXPECT_EQ(agent.serverName(), "Ada’s Home VPN");
    // An empty account name gives way to the system user's name, "System Person", of which the
    // first word is used.
    account.name = "";
    EXPECT_EQ(agent.defaultServerName(), "System’s Home VPN");
    // Blanks are a name without a first word. The result is the plain title, not the system user's
    // name.
    account.name = " \t ";
    EXPECT_EQ(agent.defaultServerName(), "Home VPN");
    account.name.reset();

    defaults.set(kServerId, 77);
    agent.setServerName(std::string(80, 'x'));
    EXPECT_EQ(defaults.string(kName), std::string(64, 'x'));
    // Nothing is left after trimming, so the stored name stays.
    agent.setServerName("   \n");
    EXPECT_EQ(defaults.string(kName), std::string(64, 'x'));
    // Cut to 64 letters this equals the stored name, so of the three calls only the first is sent
    // to the backend.
    agent.setServerName(std::string(70, 'x'));  // the same name once cut
    queue.runPending();
    ASSERT_EQ(backend.renames.size(), 1u);
    EXPECT_EQ(backend.renames[0].second, std::string(64, 'x'));

    // Characters, not bytes: 80 two-byte letters keep 64 whole letters.
    std::string accented;
    for (int i = 0; i < 80; ++i) accented += "é";
    agent.setServerName(accented);
    // 64 letters of two bytes each. A cut at 64 bytes would leave only 32 of them.
    EXPECT_EQ(defaults.string(kName)->size(), 128u);
}

TEST_F(PersonalServerAgentTest, TheOwnerNameComesFromTheCertificateThenTheStoreThenTheEmail) {
    EXPECT_EQ(agent.ownerCN(), "ada@example.com");
    account.email = "ada+vpn é@example.com";
    // The plus sign, the space and the accented letter become one underscore each, so replacement
    // goes by character even where a letter takes two bytes.
    EXPECT_EQ(agent.ownerCN(), "ada_vpn__@example.com");
    // A name taken from the e-mail address is a stopgap and isn't stored, which leaves room for
    // one learned later.
    EXPECT_FALSE(defaults.contains(kOwnerCN));

    // Picks the directory entry with id 5; the certificate of server 4 comes first in the list and
    // must be ignored.
    defaults.set(kServerId, 5);
    account.directory =
        Json{{"servers",
              Json::array({Json{{"id", 4}, {"pki", {{"cert", certificateNamed("someone else")}}}},
                           Json{{"id", 5}, {"pki", {{"cert", certificateNamed("Ada L")}}}}})}};
    EXPECT_EQ(agent.ownerCN(), "Ada L");
    // A name read from a certificate is stored, so it still answers once the directory is gone.
    EXPECT_EQ(defaults.string(kOwnerCN), "Ada L");
    account.directory.reset();
    EXPECT_EQ(agent.ownerCN(), "Ada L");
}

TEST_F(PersonalServerAgentTest, ALearnedOwnerNameIsSentOnceAndAgainAfterARefusal) {
    configuredAndRunning(1984);  // the refresh sends the e-mail name
    ASSERT_EQ(daemon.ownerNames.size(), 1u);
    defaults.set(kOwnerCN, "Ada L");
    daemon.lanAccessOk = false;
    agent.syncOwnerCNIfLearned();
    // Marked as sent before the daemon has answered, which keeps a second call in the meantime
    // from sending it again.
    EXPECT_EQ(defaults.string(kOwnerCNSent), "Ada L");
    queue.runPending();
    // The refusal takes the mark away, so the next call tries again.
    EXPECT_FALSE(defaults.contains(kOwnerCNSent));
    daemon.lanAccessOk = true;
    agent.syncOwnerCNIfLearned();
    agent.syncOwnerCNIfLearned();
    queue.runPending();
    // One from the refresh, one refused and one accepted: the second of the two calls in a row
    // sends nothing.
    EXPECT_EQ(daemon.ownerNames.size(), 3u);
    EXPECT_EQ(daemon.ownerNames.back(), "Ada L");
    EXPECT_EQ(defaults.string(kOwnerCNSent), "Ada L");
}

TEST_F(PersonalServerAgentTest, HomeNetworkAccessIsStoredAndSentOnlyToAConfiguredDaemon) {
    EXPECT_EQ(agent.lanAccess(), LanAccessMode::Owner);
    std::optional<bool> ok;
    agent.setLANAccess(LanAccessMode::All, [&](bool result) { ok = result; });
    // The completion comes through the queue even when there is no daemon to ask, so callers see
    // the same order either way.
    EXPECT_FALSE(ok.has_value());
    queue.runPending();
    EXPECT_EQ(ok, true);
    EXPECT_EQ(agent.lanAccess(), LanAccessMode::All);
    // The choice is only stored while the daemon isn't configured.
    EXPECT_TRUE(daemon.lanModes.empty());

    configuredAndRunning(1984);
    // The refresh has already sent a mode along with the owner's name; clearing it makes the next
    // entry the one under test.
    daemon.lanModes.clear();
    daemon.lanAccessOk = false;
    ok.reset();
    agent.setLANAccess(LanAccessMode::None, [&](bool result) { ok = result; });
    queue.runPending();
    EXPECT_EQ(ok, false);
    // LanAccessMode::None goes to the daemon as 0.
    EXPECT_EQ(daemon.lanModes.front(), 0);
}

TEST_F(PersonalServerAgentTest, IsHostingAnswersWithoutTheDaemon) {
    defaults.set(kRunning, true);
    EXPECT_TRUE(agent.isHosting());
    // The answer comes from the stored flag alone, so it is available at once and without a
    // daemon.
    EXPECT_TRUE(daemon.answers.calls.empty());
}

TEST_F(PersonalServerAgentTest, StatusWithoutAnInstalledDaemonIsStoppedAndNotConfigured) {
    daemon.installed = false;
    defaults.set(kRunning, true);
    // The queue isn't run here: a missing daemon is found by a direct question, and the stored
    // running flag is corrected before the call returns.
    agent.refreshStatus();
    EXPECT_FALSE(agent.isHosting());
    EXPECT_EQ(agent.hostState(), 0);
    EXPECT_FALSE(agent.configured());
    EXPECT_TRUE(daemon.answers.calls.empty());
}

TEST_F(PersonalServerAgentTest, ThePublicAddressIsAskedAgainOnlyAfterTenMinutes) {
    configuredAndRunning(1984);
    // The refresh in the setup above asked the router once and noted the time.
    EXPECT_EQ(routers.table.made, 1);
    EXPECT_EQ(defaults.string(kPublicIP), "203.0.113.1");
    agent.refreshStatus();
    // One second short of ten minutes, so the stored address still serves.
    queue.advanceSeconds(599);
    agent.refreshStatus();
    queue.runPending();
    EXPECT_EQ(routers.table.made, 1);
    // Now 601 seconds after the first question, which makes the next refresh ask again.
    queue.advanceSeconds(2);
    agent.refreshStatus();
    queue.runPending();
    EXPECT_EQ(routers.table.made, 2);
}

TEST_F(PersonalServerAgentTest, AnObserverRemovedDuringAnAnnouncementIsNotCalled) {
    std::uint64_t second = 0;
    int secondCalls = 0;
    // Captures `second` by reference, because the number is known only after the other observer is
    // added. The removal happens in the middle of the announcement, which must then skip the
    // removed observer.
    agent.addChangeObserver([&] { agent.removeChangeObserver(second); });
    second = agent.addChangeObserver([&] { ++secondCalls; });
    // Any setting that announces a change would do; this one calls the observers before it
    // returns.
    agent.setPreferredPort(5000);
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(agent.preferredPort(), 5000);
}

TEST(HostAddressesTest, PrivateAndSharedRanges) {
    // Besides the edges of the private, shared, link-local and loopback ranges, text that isn't an
    // IPv4 address counts as private, so it can't be taken for a public one.
    for (const char* text :
         {"", "x", "10.1.2.3", "100.64.1.2", "100.127.255.255", "172.16.0.1", "172.31.255.255",
          "169.254.1.1", "192.168.0.1", "127.0.0.1", "1.2.3.4.5"}) {
        EXPECT_TRUE(KOVAIsPrivateIPv4(text)) << text;
    }
    for (const char* text : {"100.63.255.255", "100.128.0.0", "172.32.0.1", "203.0.113.7",
                             "11.0.0.1", "192.169.0.1"}) {
        EXPECT_FALSE(KOVAIsPrivateIPv4(text)) << text;
    }
}

TEST(HostAddressesTest, TheLanAddressIsThatOfTheFirstPhysicalLanInterface) {
    // Values are in host byte order, so 0xC0A80105 reads as 192.168.1.5.
    auto address = [](const char* name, std::uint32_t value, bool physical, bool up = true) {
        InterfaceAddress a;
        a.name = name;
        a.up = up;
        a.physicalLan = physical;
        a.ipv4 = true;
        a.hasNetmask = true;
        a.address = value;
        a.netmask = 0xFFFFFF00u;
        return a;
    };
    // The first isn't physical and the second is down, so the third is the answer. The fourth
    // would also qualify but comes later.
    std::vector<InterfaceAddress> list{
        address("docker0", 0xAC110001u, false), address("eth1", 0xC0A80002u, true, false),
        address("wlan0", 0xC0A80105u, true), address("eth0", 0x0A000005u, true)};
    list[0].loopback = false;
    EXPECT_EQ(lanIPv4(list), "192.168.1.5");
    EXPECT_EQ(lanIPv4(std::nullopt), std::nullopt);
}

TEST(PortChoiceTest, SixtyThreeCandidatesAndTheServersPortFirst) {
    const auto ports = portCandidates();
    // Four low ports, then the even ports from 41984 to 42100: (42100 - 41984) / 2 + 1 = 59, which
    // makes 63.
    ASSERT_EQ(ports.size(), 63u);
    EXPECT_EQ(ports.front(), 1984);
    EXPECT_EQ(ports[4], 41984);
    EXPECT_EQ(ports.back(), 42100);
    const auto preferring = portCandidatesPreferring(41990);
    EXPECT_EQ(preferring.front(), 41990);
    // The port is moved to the front and not repeated at its usual place.
    EXPECT_EQ(std::count(preferring.begin(), preferring.end(), 41990), 1);
}

TEST(UdpPortCheckTest, APortHeldBySomeoneElseCannotBeBound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // The port is left at 0, so the system picks a free one and the test can't collide with a port
    // in use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    // Reads back the port that was picked, in network byte order.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int held = ntohs(address.sin_port);
    PosixUdpPortCheck check;
    EXPECT_FALSE(check.canBind(held));
    ::close(fd);
    // Once the socket is closed the port can be bound again, which shows that the refusal above
    // came from the socket.
    EXPECT_TRUE(check.canBind(held));
}

}  // namespace
