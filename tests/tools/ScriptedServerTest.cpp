// The scripted personal-server daemon as the application meets it: the real daemon
// client over a real Unix socket, with the daemon's timeline on virtual time; and the
// program run as its own process with kova named to it by --server-socket.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <optional>
#include <thread>

#include "core/Files.h"
#include "personal_server/ServerHelperClient.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"
#include "tests/tools/DevBackendFixture.h"
#include "tools/kova-scripted-server/ScriptedServer.h"

using namespace kova;
using namespace std::chrono_literals;

namespace {

// Walks the scripted server daemon through its states by means of the application's client, then
// runs it as a separate process beside the application itself. In the fixture tests client and
// server share a queue with a hand-moved clock: start() must come first, after which each wrapper
// issues one request and pumps until its completion fills a slot. Unasked state pushes gather in
// the delegate's list, apart from the replies. The process test has no shared queue or virtual
// time, so it polls, waits and reads the application's error output instead.
struct Pushes final : ServerHelperClientDelegate {
    void serverHelperClient(ServerHelperClient&, std::int64_t state, const Json& info) override {
        states.emplace_back(state, info);
    }
    std::vector<std::pair<std::int64_t, Json>> states;
};

class ScriptedServerTest : public ::testing::Test {
  protected:
    void start(ScriptedServerOptions o) {
        // Whatever path the caller's options hold is overwritten, since the client was already
        // built for this one.
        o.socketPath = dir.file("server.sock");
        server.emplace(queue, log, std::move(o));
        ASSERT_FALSE(server->start());
        client.setDelegate(&pushes);
    }

    // The client's completions and the server's work both run on the queue, which
    // the test pumps.
    template <class T>
    T pumped(std::optional<T>& slot) {
        EXPECT_TRUE(queue.pumpUntil([&] { return slot.has_value(); }));
        return slot.value_or(T{});
    }
    HostStatus status() {
        std::optional<HostStatus> slot;
        client.getHostStatusWithCompletion([&](std::int64_t state, Json info) {
            slot.emplace(HostStatus{state, info});
        });
        return pumped(slot);
    }
    // Takes the client call as a function, so that any operation ending in an OkCompletion can be
    // waited for in the same way.
    bool ok(const std::function<void(ServerHelperClient::OkCompletion)>& operation) {
        std::optional<bool> slot;
        operation([&](bool ok) { slot = ok; });
        return pumped(slot);
    }
    std::vector<std::int64_t> pushedStates() const {
        std::vector<std::int64_t> out;
        for (const auto& [state, info] : pushes.states) out.push_back(state);
        return out;
    }

    test::TempDir dir;
    test::WaitableQueue queue;
    RecordingLog log;
    MemoryUserDefaults defaults;
    test::FakeServiceInstaller installer;
    // Empty until start(), because the options differ from test to test while the fixture is built
    // without arguments.
    std::optional<ScriptedServer> server;
    ServerHelperClient client{
        queue, log, defaults, installer,
        ServerHelperClientSettings{dir.file("server.sock"), dir.file("net.kova.server"), "1"}};
    Pushes pushes;
};

TEST_F(ScriptedServerTest, ConfigureStartRunStopWalk) {
    ScriptedServerOptions o;
    o.clients = 1;
    o.clientEvery = 10s;
    start(o);

    HostStatus fresh = status();
    EXPECT_EQ(fresh.state, 0);
    EXPECT_EQ(fresh.info, (Json{{"state", 0},
                                {"configured", false},
                                {"portForward", "unknown"},
                                {"port", 0},
                                {"lanAccess", 1}}));
    // The first connection is told the present state without asking.
    ASSERT_TRUE(queue.pumpUntil([&] { return pushes.states.size() == 1; }));

    std::optional<std::pair<bool, bool>> configured;
    client.configureWithServerBinary(
        "/usr/sbin/openvpn", "port 41990\n", ServerPKIEntries{}, 41990,
        [&](bool ok, bool open, std::optional<std::string>) { configured.emplace(ok, open); });
    EXPECT_EQ(pumped(configured), std::make_pair(true, true));

    std::optional<bool> started;
    client.startServerWithCompletion([&](bool ok, std::optional<std::string>) { started = ok; });
    EXPECT_TRUE(pumped(started));
    EXPECT_EQ(status().state, 1);
    // Start-up takes 2500 ms: one millisecond short of that the state is still 1, and the last one
    // turns it to 2.
    queue.advance(2499ms);
    EXPECT_EQ(status().state, 1);
    queue.advance(1ms);
    HostStatus running = status();
    EXPECT_EQ(running.state, 2);
    EXPECT_EQ(running.info["clients"], 1);
    EXPECT_EQ(running.info["port"], 41990);
    EXPECT_EQ(running.info["portForward"], "open");
    // One client is there from the start and another comes every 10 s, so 20 s give 1 + 2 = 3.
    queue.advance(20s);
    EXPECT_EQ(status().info["clients"], 3);

    EXPECT_TRUE(ok([&](auto done) { client.setLANAccess(2, std::nullopt, done); }));
    EXPECT_EQ(status().info["lanAccess"], 2);
    EXPECT_TRUE(ok([&](auto done) { client.stopServerWithCompletion(done); }));
    ASSERT_TRUE(queue.pumpUntil([&] { return pushedStates().back() == 0; }));
    EXPECT_FALSE(status().info.contains("clients"));
    queue.advance(60s);  // no client counting after the stop
    // In order: 0 on connecting, 0 after configuring, 1 on start, 2 when running, 2 for each of
    // the two added clients, 2 for the LAN access change, 0 after the stop. A push can thus repeat
    // the state before it when only the details have changed.
    EXPECT_EQ(pushedStates(), (std::vector<std::int64_t>{0, 0, 1, 2, 2, 2, 2, 0}));
}

TEST_F(ScriptedServerTest, ManualForwardingAndStartWithoutConfiguration) {
    ScriptedServerOptions o;
    o.portForward = "manual";
    start(o);
    std::optional<std::pair<bool, std::optional<std::string>>> refused;
    client.startServerWithCompletion(
        [&](bool ok, std::optional<std::string> e) { refused.emplace(ok, e); });
    EXPECT_EQ(pumped(refused), std::make_pair(false, std::optional<std::string>("not configured")));

    std::optional<bool> open;
    client.configureWithServerBinary("/usr/sbin/openvpn", "", ServerPKIEntries{}, 5000,
                                     [&](bool, bool o, std::optional<std::string>) { open = o; });
    // Under manual forwarding the port is reported as not open, where the walk above got true from
    // the same call.
    EXPECT_FALSE(pumped(open));
    EXPECT_EQ(status().info["portForward"], "manual");
    EXPECT_TRUE(ok([&](auto done) { client.deconfigureWithCompletion(done); }));
    // Deconfiguring leads back to the very status a fresh server reports: port 5000 and the manual
    // mark are gone.
    EXPECT_EQ(status().info, (Json{{"state", 0},
                                   {"configured", false},
                                   {"portForward", "unknown"},
                                   {"port", 0},
                                   {"lanAccess", 1}}));
}

// A signed-in run against the development backend lasts long enough to hear the daemon.
class ScriptedServerRunTest : public test::DevBackendFixture {};

TEST_F(ScriptedServerRunTest, KovaNamedToTheServerLogsItsState) {
    // The scripted server as its own process, as the demo runs it.
    const std::string socket = dir.file("server.sock");
    std::vector<std::string> serverArgs = {KOVA_SCRIPTED_SERVER_PROGRAM, "--socket", socket};
    std::vector<char*> argv;
    // argv borrows the strings' own buffers, so serverArgs must stay alive and unchanged until the
    // spawn. The list has to end in a null pointer.
    for (auto& a : serverArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t server = 0;
    ASSERT_EQ(::posix_spawn(&server, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // It says "listening" once bound; waiting for the socket file is the same signal.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Real time here, as the other process knows nothing of a virtual clock. The loop ends when
    // the file appears or after 10 s, whichever is first.
    while (!fileExists(socket) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Noted now but asserted after waitpid, so that a server that never listened is still
    // signalled and reaped before the test ends.
    const bool listening = fileExists(socket);

    // The run is kept away from the user's own desktop: settings, data and cache go to the
    // temporary directory, and the helper socket and session bus name paths there at which the
    // test creates nothing.
    const test::ProgramRun run =
        test::runProgram({KOVA_APP_PROGRAM, "--headless", "--email", kEmail, "--server-socket",
                          socket, "--helper-socket", dir.file("no-helper.sock"), "--api-base",
                          "http://127.0.0.1:" + std::to_string(backend->port())},
                         {{"KOVA_PASSWORD", kPassword},
                          {"XDG_CONFIG_HOME", dir.file("config")},
                          {"XDG_DATA_HOME", dir.file("data")},
                          {"XDG_CACHE_HOME", dir.file("cache")},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus")}},
                         std::chrono::seconds(30));
    ::kill(server, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    ASSERT_TRUE(listening);
    // Exit code 0 shows that the process handled SIGTERM and ended by itself; one killed by the
    // signal would fail WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fileExists(socket));  // removed on the way out

    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_NE(run.err.find("Personal server status 0 {\"configured\":false"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Personal server state 0 {"), std::string::npos) << run.err;
}

}  // namespace
