// The run without windows over the real client stack (libcurl, raced API client,
// endpoint adapters, UDP echo probes) against the development backend and echo
// responders on loopback, on a real-time event loop driven by the session itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <tuple>

#include "api/APIClient.h"
#include "api/APIEndpoints.h"
#include "api/CurlHttpTransport.h"
#include "api/DeviceIdentity.h"
#include "app/ApiDirectoryEndpoints.h"
#include "app/ApiEventSink.h"
#include "app/ApiGeoService.h"
#include "app/ApiSessionEndpoints.h"
#include "app/HeadlessSession.h"
#include "core/Files.h"
#include "discovery/EventReporter.h"
#include "discovery/ServerProber.h"
#include "discovery/UdpEchoProbe.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/MemorySecretStore.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/ServerRecords.h"
#include "tests/support/TempDir.h"
#include "tools/kova-devbackend/DevBackend.h"
#include "tools/kova-echo/EchoResponder.h"

using namespace kova;

namespace {

// The backend's only account is built from these two, and later checks search the logs and request
// bodies for the password.
constexpr const char* kEmail = "ann@kova.test";
constexpr const char* kPassword = "pw-for-tests";

// IP literals only: no name ever reaches the system resolver.
class LiteralResolver final : public HostResolver {
  public:
    std::optional<in_addr> resolveIpv4(const std::string& host) const override {
        in_addr address{};
        if (inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
        return address;
    }
};

// What the composition root builds, pointed at one backend, one data folder and one
// secret store (the user's keyring, which outlives each run).
struct ClientStack {
    // The queue, log and secret store are passed by reference and must outlive the stack. The
    // fixture owns them, which lets several stacks in a row share them.
    ClientStack(EventLoopMainQueue& queue, const std::string& base, const std::string& dataHome,
                SystemLog& log, SecretStore& secrets)
        : http(queue),
          api(queue, http, log, {base}),
          endpoints(api, identity, http),
          directory(endpoints),
          session(endpoints, api),
          sink(endpoints, api),
          geo(endpoints, api),
          reporter(sink, log),
          prober(queue, probe),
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
              .geo = &geo,
              .prober = &prober,
              .secretStore = &secrets,
              .sessionEndpoints = &session,
          }) {
        // Lines from the API client enter the application log here. The handler captures this, so
        // the stack must stay where it was built; the fixture holds it by unique_ptr and does not
        // move the object.
        api.setLogHandler([this](const std::string& line) { app.appendLog(line); });
    }

    // Members are built in the order declared here, not in the order of the initializer list. What
    // others refer to therefore comes first: defaults before identity, both before endpoints, and
    // the resolver and clock before the probe. The application comes last, so it is destroyed
    // first, while the ports it was given still exist.
    CurlHttpTransport http;
    APIClient api;
    MemoryUserDefaults defaults;
    DeviceIdentity identity{defaults};
    APIEndpoints endpoints;
    ApiDirectoryEndpoints directory;
    ApiSessionEndpoints session;
    ApiEventSink sink;
    ApiGeoService geo;
    EventReporter reporter;
    LiteralResolver resolver;
    SystemClock wallClock;
    // A short reply window keeps the silent server's probe brief.
    UdpEchoProbe probe{resolver, wallClock, kBuildProbeConstants, std::chrono::milliseconds(300)};
    ServerProber prober;
    test::FakeStatusMenu menu;
    test::ScriptedAlerts alerts;
    AppDelegate app;
};

class HeadlessSessionTest : public ::testing::Test {
  protected:
    // The responders and the silent socket come first, because the backend's server list needs
    // their port numbers before it starts.
    void SetUp() override {
        EchoResponderOptions echoOptions;
        echoOptions.ports = {EchoPort{}, EchoPort{}};
        auto started = EchoResponder::start(echoOptions, wallClock);
        ASSERT_TRUE(started) << started.error().message;
        echo = std::move(started.value());
        // A failure in here skips the test body, but TearDown still runs and closes whatever was
        // opened.
        silentPort = bindSilentPort();
        ASSERT_GT(silentPort, 0);

        devbackend::DevBackendOptions options;
        options.scenario.accounts = {{kEmail, kPassword, "Ann", 7}};
        // Two servers answer probes and one does not. The silent one is put first so that the
        // ranking and the pick differ.
        options.scenario.servers = {
            devbackend::loopbackServer(1, "Silent", "DE", silentPort),
            devbackend::loopbackServer(2, "Echo A", "US", echo->ports()[0]),
            devbackend::loopbackServer(3, "Echo B", "NL", echo->ports()[1]),
        };
        backend = std::make_unique<devbackend::DevBackend>(options);
        auto error = backend->start();
        ASSERT_FALSE(error) << error->message;
    }

    // The client's pooled connections close before the backend stops.
    void TearDown() override {
        client.reset();
        if (silentFd >= 0) ::close(silentFd);
    }

    // A bound UDP port that never answers: its server is unreachable.
    int bindSilentPort() {
        // The port is left at zero, so the system picks a free one and getsockname reads it back.
        // The socket is kept open but never read: probes vanish into it, whereas on a closed port
        // the sender could be told that nobody listens, and another program might take the port.
        silentFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (silentFd < 0 || ::bind(silentFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(silentFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return -1;
        }
        return ntohs(address.sin_port);
    }

    // One run of a fresh client over `dataHome`, as one process start would be.
    int run(const HeadlessOptions& options) {
        // The old stack goes before a new one opens the same data folder. The streams are emptied
        // so that checks see the last run only. The new stack stays alive after the run for tests
        // to inspect; the folder, secrets, log and backend carry over from run to run.
        client.reset();
        out.str("");
        err.str("");
        client = std::make_unique<ClientStack>(queue, backend->baseUrl(), dir.path(), log, secrets);
        HeadlessSession session(client->app, queue, out, err, std::chrono::seconds(20));
        return session.run(options);
    }

    // Options not named here keep their defaults, so the run differs from HeadlessOptions{} only
    // in the account.
    static HeadlessOptions account(const char* password = kPassword) {
        return HeadlessOptions{.email = kEmail, .password = password};
    }

    bool printed(const std::string& text) const {
        return out.str().find(text) != std::string::npos;
    }

    SystemClock wallClock;
    std::unique_ptr<EchoResponder> echo;
    int silentFd = -1;
    int silentPort = 0;
    std::unique_ptr<devbackend::DevBackend> backend;
    // The folder and the secret store live as long as the fixture, which is what lets a second run
    // find the caches and the session left by the first.
    test::TempDir dir;
    EventLoopMainQueue queue;
    RecordingLog log;
    test::MemorySecretStore secrets;
    std::ostringstream out;
    std::ostringstream err;
    std::unique_ptr<ClientStack> client;
};

// The printed list must equal what rankedServerSummary makes of the client's own state, and its
// lines are then checked one by one against the known ports.
TEST_F(HeadlessSessionTest, SignsInProbesAndPrintsTheRankedServers) {
    ASSERT_EQ(run(account()), 0) << err.str();
    EXPECT_TRUE(printed("Signed in as ann@kova.test\n"));
    const std::string lines =
        rankedServerSummary(client->app.rankedServers, client->app.effectiveServer());
    EXPECT_TRUE(printed(kServerListHeading + lines));
    std::istringstream summary(lines);
    std::string line;
    // Directory priority keeps the silent server on top; the pick is the first one the
    // probe reached.
    const std::tuple<int, const char*, const char*> expected[] = {
        {silentPort, "unreachable", "  1. "},
        {echo->ports()[0], "reachable", "* 2. "},
        {echo->ports()[1], "reachable", "  3. "}};
    // The start of a line holds the mark and the rank: "* 2. " means that the second server is the
    // pick.
    for (const auto& [port, reach, start] : expected) {
        ASSERT_TRUE(std::getline(summary, line));
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind(start, 0), 0u);
        // The two spaces after the port end the number, so port 4000 cannot match a line that
        // shows 40001.
        EXPECT_NE(line.find("127.0.0.1:" + std::to_string(port) + "  "), std::string::npos);
        // The leading spaces matter because "unreachable" contains "reachable"; without them the
        // silent server would pass as reachable.
        EXPECT_NE(line.find(std::string("  ") + reach + "  "), std::string::npos);
    }
    EXPECT_TRUE(fileExists(client->app.identityCachePath()));
    EXPECT_TRUE(log.contains("KOVA: KOVA VPN starting..."));
    // Signing in sends the password to the backend, so each logged line is searched for it.
    for (const auto& logged : log.lines()) {
        EXPECT_EQ(logged.find(kPassword), std::string::npos) << "password logged: " << logged;
    }
}

// Each step of the sign-in is made to fail in turn: the login, the identity, then the directory.
// The run must return 1 and print exactly one reason.
TEST_F(HeadlessSessionTest, FailuresEndAtOnceWithTheirReason) {
    struct Row {
        const char* name;
        const char* password;
        const char* faultPath;  // answered with `fault`, or none
        devbackend::Fault fault;
        const char* message;
    };
    const devbackend::Fault serverError{.status = 500};
    // A fault is tied to one path, so the steps before it succeed. The same path gives different
    // messages for status 500, status 401 and a malformed body.
    const Row rows[] = {
        {"wrong password",
         "not-the-password",
         nullptr,
         {},
         "kova: sign-in failed: Invalid email or password\n"},
        {"identity refused", kPassword, "/api/cert", serverError,
         "kova: could not fetch the account's identity: Unable to connect to server.\n"},
        {"session refused", kPassword, "/api/cert", devbackend::Fault{.status = 401},
         "kova: could not fetch the account's identity: Session expired, please login again\n"},
        {"identity unreadable", kPassword, "/api/cert", devbackend::Fault{.malformed = true},
         "kova: could not fetch the account's identity: the reply could not be decrypted or "
         "parsed\n"},
        {"directory refused", kPassword, "/api/directory", serverError,
         "kova: could not fetch the server directory (see the log)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The backend is shared by the rows, so a fault left from the previous row would hit this
        // one too.
        backend->clearFaults();
        if (row.faultPath) backend->setFault(row.faultPath, row.fault);
        // The request record also grows over the rows; only the difference says what this run did.
        const auto certsBefore = backend->requestsTo("/api/cert").size();
        EXPECT_EQ(run(account(row.password)), 1);
        EXPECT_EQ(err.str(), row.message);
        // No probe date means that the run stopped before any server was probed.
        EXPECT_FALSE(client->app.probeDate);
        // A failed sign-in goes no further.
        EXPECT_EQ(backend->requestsTo("/api/cert").size() - certsBefore, row.faultPath ? 1u : 0u);
    }
}

// Three runs: with nothing cached, with an account, and again without one. The last must work from
// the data folder alone, since no session could be stored.
TEST_F(HeadlessSessionTest, WithoutASecretServiceTheNextRunShowsWhatTheCachesHold) {
    secrets.available = false;
    ASSERT_EQ(run(HeadlessOptions{}), 0);
    EXPECT_EQ(out.str(),
              "Cached identity: none (sign in with --email)\nCached server list: none\n");
    // Without an account or a stored session the run does not contact the backend at all.
    EXPECT_TRUE(backend->requests().empty());

    ASSERT_EQ(run(account()), 0) << err.str();
    // The user was told that the sign-in lasts for this run only.
    ASSERT_EQ(client->alerts.shown.size(), 1u);
    EXPECT_EQ(client->alerts.shown[0].title, "Your sign-in will not be remembered");
    // Counted after the sign-in, so that the check at the end shows the cached list was printed
    // without a single new request.
    const auto requestsBefore = backend->requests().size();
    ASSERT_EQ(run(HeadlessOptions{}), 0);
    EXPECT_TRUE(printed(
        "Cached identity: present\nCached server list (not probed; * marks kova's pick):\n"));
    EXPECT_TRUE(printed("127.0.0.1:" + std::to_string(echo->ports()[1]) + "  not probed  -\n"));
    EXPECT_EQ(backend->requests().size(), requestsBefore);
}

// Names and addresses come from the directory: a terminal must not obey what they hold.
TEST(RankedServerSummary, DirectoryTextIsPrintedWithoutControlsOrEscapes) {
    // The name holds a title sequence, a screen clear and a line break, and the host ends in a
    // cursor movement. The name must not be able to fake a second row of the list.
    const ServerList ranked =
        test::records(Json::array({Json{{"id", 1},
                                        {"name", "\x1B]0;owned\aEvil\x1B[2J\r\nforged line"},
                                        {"country", "DE"},
                                        {"host", "203.0.113.9\x1B[1A"},
                                        {"port", 1194}}}));
    // The record must survive parsing, or the checks below would pass on an empty text.
    ASSERT_EQ(ranked.size(), 1u);
    const std::string text = rankedServerSummary(ranked);
    EXPECT_EQ(text.find('\x1B'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    // One server gives one line, so the only line break left is the one that ends it.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The clear sequence goes as a whole and the line break leaves no gap, which joins "Evil" and
    // "forged line".
    EXPECT_NE(text.find("Evilforged line"), std::string::npos) << text;
    EXPECT_NE(text.find(":1194"), std::string::npos) << text;
}

// The second run has no account in its options; it finds the token and the e-mail in the secret
// store shared by both runs.
TEST_F(HeadlessSessionTest, SignInIsStoredAndTheNextRunContinuesTheSession) {
    ASSERT_EQ(run(account()), 0) << err.str();
    EXPECT_TRUE(secrets.value("authToken.2"));
    EXPECT_EQ(secrets.value("loginEmail"), kEmail);
    EXPECT_EQ(secrets.value("loginPassword"), kPassword);
    // No warning here, in contrast to the run without a secret service.
    EXPECT_TRUE(client->alerts.shown.empty());

    const auto loginsBefore = backend->requestsTo("/api/login").size();
    ASSERT_EQ(run(HeadlessOptions{}), 0) << err.str();
    EXPECT_TRUE(printed(std::string("Stored session of ") + kEmail + "\n"));
    EXPECT_TRUE(printed(kServerListHeading));
    // One refresh with the stored token; the password never travelled again.
    const auto logins = backend->requestsTo("/api/login");
    // The refresh goes to the same path as a login, so the count rises by one and the body is what
    // tells the two apart.
    ASSERT_EQ(logins.size(), loginsBefore + 1);
    EXPECT_EQ(logins.back().body.find(kPassword), std::string::npos);
    EXPECT_TRUE(log.contains("KOVA: Session refreshed"));
}

// The token was never issued by this backend, so the refresh is refused. The dead token is then
// removed, while the e-mail stays in the store.
TEST_F(HeadlessSessionTest, AnExpiredStoredSessionEndsWithAClearMessage) {
    secrets.put("authToken.2", "no-longer-valid");
    secrets.put("loginEmail", kEmail);
    EXPECT_EQ(run(HeadlessOptions{}), 1);
    EXPECT_EQ(err.str(), "kova: the stored session has expired; sign in again with --email\n");
    EXPECT_FALSE(secrets.value("authToken.2"));
    EXPECT_EQ(secrets.value("loginEmail"), kEmail);
}

}  // namespace
