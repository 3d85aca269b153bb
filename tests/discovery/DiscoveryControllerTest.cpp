/*
 * Drives the app delegate's directory and certificate handling with recording fakes in place of
 * the window, menu, alerts and network. A request stays outstanding until the test calls answer(),
 * which lets a test inspect or change state between request and reply. Accepted replies go through
 * decryption and parsing into the cache file, the ranked list and the window, while refused ones
 * must leave the working data alone. Throttling and cache age follow the virtual queue, so time
 * passes only when a test advances it.
 */
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "core/Files.h"
#include "core/VirtualMainQueue.h"
#include "discovery/ConfigAssembly.h"
#include "discovery/EventReporter.h"
#include "discovery/Kven.h"
#include "tests/discovery/FakeDirectoryEndpoints.h"
#include "tests/discovery/RecordingEventSink.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/RecordingMainWindow.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/TempDir.h"

using kova::ConnectionState;
using kova::Json;
using kova::MessageKind;

namespace {

// SetUp installs this as the cached identity, so server tests can reach config assembly without
// fetching a certificate. The certificate tests reset it or send it as the reply.
const Json kIdentity = {
    {"template", "client\n"}, {"ca", "CA"}, {"cert", "C"}, {"key", "K"}, {"tls_crypt", "T"}};

std::string directoryText(std::vector<int> ids) {
    Json servers = Json::array();
    for (int id : ids) {
        servers.push_back({{"id", id},
                           {"name", "S" + std::to_string(id)},
                           {"country", id % 2 ? "DE" : "NL"},
                           {"host", "192.0.2." + std::to_string(id)},
                           {"port", 443},
                           {"load", id * 20}});
    }
    return kova::kova_encryptProfile(Json{{"servers", servers}}.dump());
}

class DiscoveryControllerTest : public ::testing::Test {
  protected:
    kova::test::TempDir home;
    kova::VirtualMainQueue queue;
    kova::MemoryUserDefaults defaults;
    kova::RecordingLog systemLog;
    kova::test::FakeStatusMenu menu;
    kova::test::ScriptedAlerts alerts;
    kova::test::FakeDirectoryEndpoints endpoints;
    kova::test::RecordingEventSink sink;
    // Built from sink and systemLog, so it has to be declared after both.
    kova::EventReporter reporter{sink, systemLog, "T000000000000000"};
    // Not owned by the fixture. The window factory fills it in, so it is null until
    // showMainWindow() has run, and a second delegate using the same factory target repoints it.
    kova::test::RecordingMainWindow* window = nullptr;
    // Declared last so that it is destroyed first, while the queue, fakes and reporter handed to
    // it still exist.
    std::unique_ptr<kova::AppDelegate> app;

    // Leaves the app with a window, a token and an identity but no directory. Without the token,
    // refreshes would send nothing. Designated initialisers must keep the order in which AppPorts
    // declares its members.
    void SetUp() override {
        app = std::make_unique<kova::AppDelegate>(kova::AppPorts{
            .queue = queue,
            .defaults = defaults,
            .systemLog = systemLog,
            .statusMenu = menu,
            .alerts = alerts,
            .makeMainWindow = kova::test::RecordingMainWindow::factoryInto(window),
            .dataHome = home.path(),
            .directoryEndpoints = &endpoints,
            .eventReporter = &reporter,
        });
        app->showMainWindow();
        app->authToken = "token";
        app->cachedIdentity = kIdentity;
    }
    bool logged(const std::string& line) { return systemLog.contains("KOVA: " + line); }
    // Counts directory requests since the test began, answered or not, so later expectations are
    // cumulative. Certificate requests land in the same list and are filtered out by endpoint.
    std::size_t directoryRequests() const {
        std::size_t n = 0;
        for (const auto& r : endpoints.requests) n += r.endpoint == "/directory";
        return n;
    }
};

TEST_F(DiscoveryControllerTest, EmptyReplyKeepsTheListInUseAndTheFile) {
    // Applying a payload directly skips the request and gives the test a known list and cache file
    // to compare against later.
    app->applyFetchedDirectory(directoryText({1, 2}));
    auto file = kova::readFile(app->directoryCachePath());
    ASSERT_EQ(app->rankedServers.size(), 2u);
    EXPECT_EQ(window->serverSummary, "2 servers in 2 countries");

    app->fetchDirectoryFromServer();
    // This reply parses correctly but lists nothing, so it takes a different path, with its own
    // log line, from the undecryptable text further down. Both keep the two servers.
    endpoints.answer(std::string(R"({"servers": []})"));
    EXPECT_TRUE(logged("Directory: response has no servers — keeping cached list"));
    EXPECT_EQ(kova::readFile(app->directoryCachePath()), file);
    EXPECT_EQ(app->directoryServers().size(), 2u);
    EXPECT_FALSE(app->fetchingDirectory);

    app->applyFetchedDirectory("KVEN not a payload");
    EXPECT_TRUE(logged("Directory: failed to decrypt/parse response"));
    EXPECT_EQ(app->directoryServers().size(), 2u);
}

TEST_F(DiscoveryControllerTest, HostileDirectoryIsRefusedAndTheWorkingOneKept) {
    app->applyFetchedDirectory(directoryText({1, 2}));
    const auto file = kova::readFile(app->directoryCachePath());
    // 100,000 opening and 100,000 closing brackets make 200,000 bytes. A parser that recursed once
    // per level could exhaust the stack on this, so depth has to be refused, not just bad syntax.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Row {
        const char* name;
        std::string payload;
    };
    // The nesting arrives three ways: as the whole encrypted document, inside one member of an
    // otherwise ordinary server, and as plain text that skips decryption.
    const Row rows[] = {
        {"200 KB of nested arrays", kova::kova_encryptProfile(deep)},
        {"nested arrays inside a server",
         kova::kova_encryptProfile(R"({"servers": [{"id": 9, "pki": )" + deep + "}]}")},
        {"plain nested arrays", deep},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        app->fetchDirectoryFromServer();
        endpoints.answer(row.payload);
        EXPECT_TRUE(logged("Directory: failed to decrypt/parse response"));
        EXPECT_EQ(kova::readFile(app->directoryCachePath()), file);  // nothing saved
        EXPECT_EQ(app->directoryServers().size(), 2u);
        EXPECT_EQ(app->rankedServers.size(), 2u);
    }
}

TEST_F(DiscoveryControllerTest, RefreshesThirtySecondsApartStartOneFetchAndForcedStartsAnother) {
    app->refreshDirectoryThrottled();
    ASSERT_EQ(directoryRequests(), 1u);
    EXPECT_TRUE(app->fetchingDirectory);
    app->refreshDirectoryForced();  // one is outstanding: nothing new
    EXPECT_EQ(directoryRequests(), 1u);
    endpoints.answer(directoryText({1}));

    // Thirty seconds after the first start the throttled call is ignored, while the forced one
    // ignores the interval. Forcing overrides the throttle but not an outstanding fetch, as the
    // earlier step shows.
    queue.advanceSeconds(30);
    app->refreshDirectoryThrottled();
    EXPECT_EQ(directoryRequests(), 1u);
    app->refreshDirectoryForced();
    EXPECT_EQ(directoryRequests(), 2u);
    // A failure must also end the outstanding fetch, or the throttled refresh a minute later could
    // not start the third request.
    endpoints.answer(kova::Error{"APIClientErrorDomain", -1, "offline"});
    EXPECT_TRUE(logged("Directory fetch failed: offline"));

    queue.advanceSeconds(60);
    app->refreshDirectoryThrottled();
    EXPECT_EQ(directoryRequests(), 3u);
}

// Forced refreshes are used so that the throttle cannot be the reason nothing is sent. The token
// is put back before the imported profile is switched on, so each condition is tested alone.
TEST_F(DiscoveryControllerTest, RefreshNeedsATokenAndNoImportedProfile) {
    app->authToken.reset();
    app->refreshDirectoryForced();
    app->authToken = "token";
    app->usingCustomProfile = true;
    app->refreshDirectoryForced();
    EXPECT_EQ(directoryRequests(), 0u);
}

TEST_F(DiscoveryControllerTest, FetchThatCompletesAfterTheUserCancelledIsDropped) {
    app->connectionState = ConnectionState::Connecting;
    app->fetchDirectoryAndConnect();
    ASSERT_EQ(directoryRequests(), 1u);
    EXPECT_TRUE(window->directoryStatuses.back().second);  // shown as refreshing

    // The state changes while the request is still outstanding, so the decision to drop the reply
    // has to be made when it arrives.
    app->connectionState = ConnectionState::Disconnected;  // the user cancelled
    queue.advanceSeconds(5);
    endpoints.answer(directoryText({1, 2}));
    EXPECT_FALSE(app->fetchingDirectory);
    EXPECT_FALSE(window->directoryStatuses.back().second);
    // The reply itself was good, yet it reaches neither memory nor disk, and no server is chosen.
    // Only the fetching flag and the refreshing status are cleared.
    EXPECT_FALSE(app->cachedDirectory);
    EXPECT_FALSE(kova::fileExists(app->directoryCachePath()));
    EXPECT_FALSE(app->currentServer);
}

TEST_F(DiscoveryControllerTest, ConnectWithoutAnyDirectoryFetchesFirst) {
    struct Row {
        const char* name;
        kova::Result<std::string> reply;
        std::optional<std::string> error;
        std::optional<long long> server;
    };
    // An error or empty text means the list is unavailable. A reply that parses but has no usable
    // entry means there are no servers; entries that are not objects are dropped, so [1, null,
    // [2]] counts as none. A listed server without an address gets its own message and never
    // becomes current.
    const Row rows[] = {
        {"fetch fails", kova::Error{"APIClientErrorDomain", -1, "down"}, "Server list unavailable",
         std::nullopt},
        {"empty text", std::string(), "Server list unavailable", std::nullopt},
        {"no servers", std::string(R"({"servers": []})"), "No servers available", std::nullopt},
        {"entries that are not objects", std::string(R"({"servers": [1, null, [2]]})"),
         "No servers available", std::nullopt},
        // Nothing to dial: the helper never sees a "remote  443" line.
        {"no address", std::string(R"({"servers": [{"id": 5, "name": "N", "port": 443}]})"),
         "This server has no address to connect to", std::nullopt},
        {"servers", directoryText({3, 4}), std::nullopt, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both the copy in memory and the file must go, since either could supply a directory and
        // no request would be waiting for answer(). The error, failure flag and current server are
        // reset so that a previous row cannot satisfy the checks.
        app->cachedDirectory.reset();
        app->clearCachedDirectory();
        app->lastErrorMessage.reset();
        app->lastConnectionFailed = false;
        app->currentServer.reset();
        app->connectionState = ConnectionState::Connecting;
        app->fetchDirectoryAndConnect();
        endpoints.answer(row.reply);
        EXPECT_EQ(app->lastErrorMessage, row.error);
        // The failure flag and the message go together: one is set exactly when the other is.
        EXPECT_EQ(app->lastConnectionFailed, row.error.has_value());
        if (row.server) {
            ASSERT_TRUE(app->currentServer);
            EXPECT_EQ((*app->currentServer)->id, *row.server);
        } else {
            EXPECT_FALSE(app->currentServer);
        }
    }
}

TEST_F(DiscoveryControllerTest, ConnectPicksTheFirstServerNotFoundUnreachable) {
    app->applyFetchedDirectory(directoryText({1, 2, 3}));
    // Results are keyed by host, port and probe kind. Server 1 has the shorter time, 10 against 12
    // ms, but is passed over as unreachable, so server 2 is chosen. Server 3 has no result at all.
    app->probeResults = {
        {kova::keyForHost(std::string("192.0.2.1"), 443, std::string("echo")), {10, 100, 3}},
        {kova::keyForHost(std::string("192.0.2.2"), 443, std::string("echo")), {12, 100, 1}},
    };
    app->connectionState = ConnectionState::Connecting;
    app->fetchDirectoryAndConnect();
    EXPECT_EQ(directoryRequests(), 0u);  // the fresh cache is used as it is
    ASSERT_TRUE(app->currentServer);
    EXPECT_EQ((*app->currentServer)->id, 2);
    // The config must come from the chosen server and the cached identity, so it is rebuilt here
    // from the same two inputs and compared.
    EXPECT_EQ(app->configContent, kova::assembleConfigForServer(*app->currentServer, kIdentity));
    EXPECT_TRUE(logged("Connecting to S2…"));
    EXPECT_TRUE(logged("  192.0.2.2:443 (12 ms)"));
    EXPECT_EQ(window->activeServer, app->currentServer);

    // The user's pick wins while it is listed.
    app->selectServer(app->rankedServers[2]);
    EXPECT_EQ(window->selectionChanges.back(), 3);
    // Selecting changes the effective server to 3, ahead of the server 2 that the automatic choice
    // had picked.
    EXPECT_EQ((*app->effectiveServer())->id, 3);
}

TEST_F(DiscoveryControllerTest, StaleDirectoryIsRefreshedInTheBackgroundWhileConnecting) {
    app->applyFetchedDirectory(directoryText({1}));
    // At 599 seconds the directory is used without a request; two more seconds make it 601 and one
    // goes out. That request is never answered here, and a current server is set all the same.
    queue.advanceSeconds(599);
    app->connectionState = ConnectionState::Connecting;
    app->fetchDirectoryAndConnect();
    EXPECT_EQ(directoryRequests(), 0u);
    queue.advanceSeconds(2);
    app->connectionState = ConnectionState::Connecting;
    app->fetchDirectoryAndConnect();
    EXPECT_EQ(directoryRequests(), 1u);
    EXPECT_TRUE(app->currentServer);
}

TEST_F(DiscoveryControllerTest, VanishedSelectionIsClearedOnRanking) {
    app->applyFetchedDirectory(directoryText({1, 2}));
    app->selectServer(app->rankedServers[1]);
    // The selection is kept as an id, so applying a list without server 2 leaves it pointing at
    // nothing. Ranking then clears it in both the app and the window.
    app->applyFetchedDirectory(directoryText({1}));
    EXPECT_TRUE(logged("Selected server is no longer available"));
    EXPECT_FALSE(app->selectedServerId);
    EXPECT_EQ(window->selectedServerId, std::nullopt);
}

TEST_F(DiscoveryControllerTest, CertificateFetchOutcomes) {
    struct Row {
        const char* name;
        ConnectionState state;
        bool cached;
        kova::Result<std::string> reply;
        std::optional<std::string> message;
        std::optional<MessageKind> kind;
        bool needsRefresh;
    };
    const kova::Error offline{"APIClientErrorDomain", -1, "offline"};
    // A 401 overrides a cached identity: the user must log in again and no refresh is left
    // pending. With other errors the identity decides the message, since a cached one is still
    // enough to connect, and a refresh is marked as needed. While connected, an error changes
    // neither the message nor the flag.
    const Row rows[] = {
        {"401 ends the session", ConnectionState::Disconnected, true,
         kova::Error{"APIClientErrorDomain", 401, "denied"},
         "Authorization error. Please log in again.", MessageKind::Red, false},
        {"error with cached identity", ConnectionState::Disconnected, true, offline,
         "READY TO CONNECT", MessageKind::OrangeUpper, true},
        {"error without identity", ConnectionState::Disconnected, false, offline,
         "Profile Manager unavailable", MessageKind::Red, true},
        {"error while connected does nothing", ConnectionState::Connected, true, offline,
         std::nullopt, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        app->connectionState = row.state;
        app->needsProfileRefresh = false;
        // The identity is set or cleared for every row, because the previous row may have left it
        // either way.
        if (row.cached) {
            app->cachedIdentity = kIdentity;
        } else {
            app->cachedIdentity.reset();
        }
        window->messages.clear();
        app->fetchCertFromServer();
        // Taken after the call and before the reply, so messages posted by starting the fetch are
        // not mistaken for its outcome.
        std::size_t before = window->messages.size();
        endpoints.answer(row.reply);
        if (row.message) {
            ASSERT_GT(window->messages.size(), before);
            EXPECT_EQ(window->lastMessage()->text, *row.message);
            EXPECT_EQ(window->lastMessage()->kind, *row.kind);
        } else {
            EXPECT_EQ(window->messages.size(), before);
        }
        EXPECT_EQ(app->needsProfileRefresh, row.needsRefresh);
    }
}

TEST_F(DiscoveryControllerTest, CertificateAdoptedThenDirectoryFetched) {
    app->cachedIdentity.reset();
    app->userName = "Ann";
    app->userEmail = "ann@kova.test";
    app->fetchCertFromServer();
    // Starting the fetch does not show the account; that waits until the identity has been
    // adopted.
    EXPECT_TRUE(window->userInfos.empty());
    endpoints.answer(kova::kova_encryptProfile(kIdentity.dump()));
    EXPECT_EQ(app->cachedIdentity, kIdentity);
    ASSERT_EQ(window->userInfos.size(), 1u);  // the window shows the account
    EXPECT_EQ(window->userInfos[0].first, "Ann");
    EXPECT_EQ(window->userInfos[0].second, "ann@kova.test");
    EXPECT_FALSE(app->certificateFetchError);
    EXPECT_TRUE(app->usingServerProfile);
    EXPECT_EQ(app->profileState, kova::ProfileState::Account);
    EXPECT_TRUE(logged("Certificate loaded"));
    // The identity was also written to disk, so a later launch can restore it.
    EXPECT_EQ(app->restoreCachedIdentity(), kIdentity);
    // Adopting a certificate starts a directory fetch by itself. It is left unanswered here.
    EXPECT_EQ(directoryRequests(), 1u);

    app->fetchCertFromServer();
    // The endpoint is named because the directory request from the first reply is still
    // outstanding beside this one.
    endpoints.answer(std::string("garbage"), "/cert");
    EXPECT_TRUE(logged("Certificate: failed to decrypt/parse response"));
    // A bad reply records an error but keeps the earlier identity, and the account is not shown a
    // second time.
    EXPECT_EQ(app->cachedIdentity, kIdentity);
    EXPECT_EQ(app->certificateFetchError, "the reply could not be decrypted or parsed");
    EXPECT_EQ(window->userInfos.size(), 1u);
}

TEST_F(DiscoveryControllerTest, CertificateFetchWithoutADirectoryServiceFailsAtOnce) {
    // directoryEndpoints is left out, so there is nowhere to send a request. The factory writes to
    // the same window pointer, so after showMainWindow() the checks below read this delegate's
    // window.
    kova::AppDelegate bare(kova::AppPorts{
        .queue = queue,
        .defaults = defaults,
        .systemLog = systemLog,
        .statusMenu = menu,
        .alerts = alerts,
        .makeMainWindow = kova::test::RecordingMainWindow::factoryInto(window),
        .dataHome = home.path(),
    });
    bare.showMainWindow();
    bare.fetchCertFromServer();
    EXPECT_FALSE(bare.certificateFetchError);  // never inside the call
    // The failure is delivered through the queue, so callers see the same order as with a real
    // fetch: the call returns first and the outcome follows.
    queue.runPending();
    EXPECT_EQ(bare.certificateFetchError, "no directory service");
    EXPECT_TRUE(bare.needsProfileRefresh);
    EXPECT_TRUE(logged("Certificate fetch failed: no directory service"));
    // This delegate never received an identity, hence the "unavailable" text and not the ready
    // one.
    EXPECT_EQ(window->lastMessage()->text, "Profile Manager unavailable");
}

TEST_F(DiscoveryControllerTest, LaunchPoolTellsTheReporterAboutDiagnostics) {
    app->saveCachedDirectory(R"({"diagnostics": false, "servers": [{"id": 1}]})");
    // Reads the saved file for its settings: "diagnostics": false switches the reporter off, while
    // the directory itself stays out of memory.
    app->loadMirrorPoolAtLaunch();
    EXPECT_FALSE(reporter.enabled());
    EXPECT_FALSE(app->cachedDirectory);  // not adopted
}

TEST_F(DiscoveryControllerTest, DiscoverySnapshotListsRankedServers) {
    reporter.setTestMode(true);
    app->applyFetchedDirectory(directoryText({1, 2}));
    app->reportDiscoverySnapshot();
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0].details, "2 servers");
    // A server that was never probed reports -1 for its time and speed and 0 for reachable and
    // access. Load comes from the directory: id 1 times 20.
    EXPECT_EQ((*sink.sent[0].data)["servers"][0], (Json{{"server_id", 1},
                                                        {"rtt_ms", -1},
                                                        {"reachable", 0},
                                                        {"access", 0},
                                                        {"speed_kbps", -1},
                                                        {"load", 20}}));

    app->usingCustomProfile = true;
    app->reportDiscoverySnapshot();
    // With an imported profile in use the second report sends nothing, so the count stays at one.
    EXPECT_EQ(sink.sent.size(), 1u);
}

}  // namespace
