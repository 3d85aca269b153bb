/*
 * Runs HelperClient over a real socket against a fake helper that can stall, drop its connections
 * or die. Calls go from the client through the socket to the helper; replies come back through
 * completions, and state changes and connection losses reach a recording delegate through the
 * queue. The install tests replace the service installer with one that returns scripted results
 * and run on the queue's virtual time. The fixture owns both ends, which meet at the same socket
 * path in a temporary folder.
 */
#include <gtest/gtest.h>

#include <future>
#include <tuple>

#include "app/HelperClient.h"
#include "core/Files.h"
#include "ipc/IpcError.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"

using namespace kova;
using namespace std::chrono_literals;

namespace {

// The user sees this one text for both an interrupted and an invalid connection, so the tests
// share it.
const char* const kNotRunning = "VPN service is not running — restart KOVA to repair it";

// Keeps the states in order of arrival and only counts the losses and restorations, because the
// tests ask how often those were reported.
struct RecordingDelegate final : HelperClientDelegate {
    void helperClient(HelperClient&, int state, const Json& info) override {
        states.emplace_back(state, info);
    }
    void helperClientConnectionLost(HelperClient&) override { ++lost; }
    void helperClientConnectionRestored(HelperClient&) override { ++restored; }
    std::vector<std::pair<int, Json>> states;
    int lost = 0;
    int restored = 0;
};

// Blocks the calling thread without pumping the queue, so it suits only completions that do not
// wait for the queue to run.
template <class T>
T await(std::future<T>& f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

class HelperClientTest : public ::testing::Test {
  public:
    // The file plays the installed helper at the path given in the client's settings. The helper
    // listens before the first call is made.
    void SetUp() override {
        ASSERT_FALSE(writeFileAtomically(dir.file("net.kova.helper"), "#!/bin/true\n", 0755));
        ASSERT_TRUE(helper.start());
        client.setDelegate(&delegate);
    }

    // ok, message, refused.
    using ConnectOutcome = std::tuple<bool, std::optional<std::string>, bool>;
    // The completion writes to a local promise. Capturing it by reference works because await does
    // not return before the value is set.
    ConnectOutcome connect(std::optional<std::vector<std::string>> cidrs) {
        std::promise<ConnectOutcome> p;
        auto f = p.get_future();
        client.connectWithConfig("client\nremote 127.0.0.1 1194\n", std::nullopt, std::nullopt, 2,
                                 cidrs, [&p](HelperConnectReply r) {
                                     p.set_value({r.ok, r.message, r.refused});
                                 });
        return await(f);
    }
    // On failure the status is "Error" and the reason is in the info under "error"; there is no
    // separate error argument.
    std::pair<std::string, Json> status() {
        std::promise<std::pair<std::string, Json>> p;
        auto f = p.get_future();
        client.getStatusWithCompletion([&p](std::string s, Json i) { p.set_value({s, i}); });
        return await(f);
    }
    bool disconnect() {
        std::promise<bool> p;
        auto f = p.get_future();
        client.disconnectWithCompletion([&p](bool ok) { p.set_value(ok); });
        return await(f);
    }
    // Unlike the calls above, this one pumps the queue while it waits, since its completion is
    // delivered there. The first value says whether the helper needs an update, the second is the
    // version it reported.
    std::pair<bool, std::optional<std::string>> version() {
        std::optional<std::pair<bool, std::optional<std::string>>> result;
        client.checkHelperVersionWithCompletion(
            [&](bool needs, std::optional<std::string> v) { result.emplace(needs, v); });
        // The timer is on virtual time, so only the reply can end this wait.
        EXPECT_TRUE(queue.pumpUntil([&] { return result.has_value(); }));
        // Without a reply the result reads as "needs an update, version unknown", which no check
        // in this file expects.
        return result.value_or(std::pair{true, std::nullopt});
    }

    // The client is declared last and so destroyed first, while the queue, log, installer, helper
    // and delegate it uses still exist.
    test::TempDir dir;
    test::WaitableQueue queue;
    RecordingLog log;
    test::FakeServiceInstaller installer;
    test::FakeHelper helper{dir.file("h.sock")};
    RecordingDelegate delegate;
    HelperClient client{queue, log, installer,
                        HelperClientSettings{dir.file("h.sock"), dir.file("net.kova.helper"), "1"}};
};

}  // namespace

// Connect, disconnect, status, version and pushed states all travel over one connection, which the
// last line confirms.
TEST_F(HelperClientTest, EveryOperationRoundTripsOverTheSocket) {
    // A refusal and a plain failure both come back as not ok with a message; only the third value
    // tells them apart, so both are sent.
    helper.setConnectReply(false, "config refused", true);
    EXPECT_EQ(connect(std::nullopt), (ConnectOutcome{false, "config refused", true}));
    helper.setConnectReply(false, "could not start", false);
    EXPECT_EQ(connect(std::nullopt), (ConnectOutcome{false, "could not start", false}));
    auto sent = helper.lastConnect();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->config, "client\nremote 127.0.0.1 1194\n");
    EXPECT_FALSE(sent->username);
    EXPECT_FALSE(sent->password);
    EXPECT_EQ(sent->splitMode, 2);
    EXPECT_TRUE(sent->routeCIDRs.empty());  // none becomes an empty list
    helper.setConnectReply(true, std::nullopt);
    EXPECT_TRUE(std::get<0>(connect(std::vector<std::string>{"192.0.2.1/32"})));
    EXPECT_EQ(helper.lastConnect()->routeCIDRs, std::vector<std::string>{"192.0.2.1/32"});

    EXPECT_TRUE(disconnect());
    // As a real helper does, the fake reports the tunnel down after a disconnect.
    ASSERT_TRUE(queue.pumpUntil([&] { return delegate.states.size() == 1; }));
    EXPECT_EQ(delegate.states[0].first, 0);
    // Cleared so that the two states pushed further down are found at positions 0 and 1.
    delegate.states.clear();

    // 2^63 + 5 is 9223372036854775813, too large for a signed 64-bit number and not exact as a
    // double. It comes back unchanged only if the counter stays an unsigned integer all the way.
    const std::uint64_t big = (1ull << 63) + 5;
    helper.setStatus("Connected", Json{{"bytesReceived", big}, {"bytesSent", 7u}});
    auto [s, info] = status();
    EXPECT_EQ(s, "Connected");
    EXPECT_EQ(info["bytesReceived"].get<std::uint64_t>(), big);

    EXPECT_EQ(version(), (std::pair<bool, std::optional<std::string>>{false, "1"}));
    EXPECT_TRUE(log.contains("Helper version OK: 1"));
    // The settings expect "1", so a helper that reports "0" needs an update, although the call
    // itself succeeded.
    helper.setVersion("0");
    EXPECT_EQ(version(), (std::pair<bool, std::optional<std::string>>{true, "0"}));
    EXPECT_TRUE(log.contains("Helper version mismatch: installed=0, expected=1"));

    // The second state is pushed before the first is handled, so this also checks that they arrive
    // in order.
    helper.pushState(2, Json{{"routes", "0.0.0.0/1\n"}, {"endpoint", "127.0.0.1"}});
    helper.pushState(0, Json{{"error", "VERSION_OUTDATED"}});
    ASSERT_TRUE(queue.pumpUntil([&] { return delegate.states.size() == 2; }));
    EXPECT_EQ(delegate.states[0].first, 2);
    EXPECT_EQ(delegate.states[0].second["endpoint"], "127.0.0.1");
    EXPECT_EQ(delegate.states[1].second["error"], "VERSION_OUTDATED");
    EXPECT_EQ(helper.connectionsOpened(), 1);
}

// A call that has reached the helper but has no answer yet must still complete when the helper
// goes away, and must do so in the form its own completion uses.
TEST_F(HelperClientTest, HelperDyingMidCallCompletesThePendingCallWithTheMappedError) {
    struct Case {
        const char* name;
        // Makes one blocking call and flattens its result to text, so that three different
        // completions can be compared in one table.
        std::function<std::string(HelperClientTest&)> callAndDescribe;
        std::function<int(const test::FakeHelper&)> received;
        std::string expected;
    };
    const Case cases[] = {
        {"connect",
         [](HelperClientTest& t) {
             auto [ok, m, refused] = t.connect(std::nullopt);
             return std::string(ok ? "ok" : "fail") + "|" + m.value_or("");
         },
         [](const test::FakeHelper& h) { return h.connectRequests(); },
         std::string("fail|") + kNotRunning},
        {"status",
         [](HelperClientTest& t) {
             auto [s, info] = t.status();
             return s + "|" + info.value("error", "");
         },
         [](const test::FakeHelper& h) { return h.statusRequests(); },
         std::string("Error|") + kNotRunning},
        {"disconnect",
         [](HelperClientTest& t) { return std::string(t.disconnect() ? "ok" : "fail"); },
         [](const test::FakeHelper& h) { return h.disconnectRequests(); }, "fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row ended with the helper dead, so it is started again; the client has to
        // connect anew by itself.
        ASSERT_TRUE(helper.start());
        helper.setStalled(true);
        // Taken before the call. The helper dies only once the count has risen by one, so the
        // request has arrived and is pending by then.
        const int before = c.received(helper);
        // The call below blocks the test's thread, so the helper has to be ended from another one.
        std::thread killer([&] {
            helper.waitFor([&] { return c.received(helper) == before + 1; });
            helper.die();
        });
        EXPECT_EQ(c.callAndDescribe(*this), c.expected);
        killer.join();
        helper.setStalled(false);
    }
    EXPECT_TRUE(log.contains(
        "net.kova.helper socket error: The connection to the service was interrupted."));
}

// A loss is reported once and then held back until the helper has answered again; only that answer
// counts as a restoration.
TEST_F(HelperClientTest, LossIsReportedOncePerOutageAndRestoredByTheNextAnswer) {
    EXPECT_TRUE(disconnect());  // the helper has answered once
    helper.dropConnections();
    ASSERT_TRUE(queue.pumpUntil([&] { return delegate.lost == 1; }));

    // Second interruption without an answer in between: no second report.
    helper.setStalled(true);
    // The stalled helper takes the status request without answering it, then drops the connection:
    // a second interruption with no answer since the first.
    std::thread killer([&] {
        helper.waitFor([&] { return helper.statusRequests() == 1; });
        helper.dropConnections();
    });
    EXPECT_EQ(status().first, "Error");
    killer.join();
    helper.setStalled(false);
    // Wait for the interruption to be handled before looking at the counts.
    ASSERT_TRUE(queue.pumpUntil([&] { return helper.openConnections() == 0; }));
    // Runs whatever is still waiting, so that a second loss report, if one had been posted, would
    // show in the counts.
    queue.runPending();
    EXPECT_EQ(delegate.lost, 1);
    EXPECT_EQ(delegate.restored, 0);

    EXPECT_TRUE(disconnect());
    ASSERT_TRUE(queue.pumpUntil([&] { return delegate.restored == 1; }));
    // A further answer while the connection is up must not report another restoration.
    EXPECT_TRUE(disconnect());
    queue.runPending();
    EXPECT_EQ(delegate.restored, 1);
    EXPECT_EQ(delegate.lost, 1);
}

// The client tells a lost connection from one that never worked: without an earlier answer, a dead
// helper fails the call but reports no loss.
TEST_F(HelperClientTest, NoLossIsReportedBeforeTheHelperEverAnswered) {
    helper.die();
    EXPECT_EQ(status().first, "Error");
    queue.runPending();
    EXPECT_EQ(delegate.lost, 0);
}

// After an install the client closes its connection itself, since the old one may lead to the
// replaced helper. That is no outage, so neither a loss nor a restoration is reported.
TEST_F(HelperClientTest, SuccessfulInstallDropsTheOldConnectionWithoutALossReport) {
    EXPECT_TRUE(disconnect());
    ASSERT_EQ(helper.openConnections(), 1);
    std::optional<bool> installed;
    client.installHelperWithCompletion([&](bool ok, std::optional<Error>) { installed = ok; });
    queue.runPending();
    ASSERT_EQ(installed, true);
    // Waits on the helper's side for the closing, so that the next call cannot be taken for one on
    // the old connection.
    ASSERT_TRUE(helper.waitFor([&] { return helper.openConnections() == 0; }));
    EXPECT_TRUE(log.contains("Installing helper (attempt 1)..."));
    EXPECT_TRUE(log.contains("Helper installed successfully"));

    EXPECT_TRUE(disconnect());  // a fresh connection reaches the (new) helper
    queue.runPending();
    // One connection before the install and one after it.
    EXPECT_EQ(helper.connectionsOpened(), 2);
    EXPECT_EQ(delegate.lost, 0);
    EXPECT_EQ(delegate.restored, 0);
}

// Only an error from the registration domain leads to a removal and a second attempt. A failed
// removal, a second conflict or an error from another domain ends the install.
TEST_F(HelperClientTest, StaleRegistrationIsRemovedOnceAndTheInstallRetriedASecondLater) {
    const Error conflict{std::string(kServiceRegistrationErrorDomain), 1, "old unit in the way"};
    struct Case {
        const char* name;
        std::deque<std::optional<Error>> installs;
        std::optional<Error> removal;
        bool ok;
        std::size_t attempts;
    };
    // The list of installs holds one scripted result per attempt, and an empty entry stands for
    // success. The first row therefore conflicts once and installs on the second attempt.
    const Case cases[] = {
        {"retried and installed", {conflict, std::nullopt}, std::nullopt, true, 2},
        {"removal not authorised",
         {conflict},
         Error{std::string(kAuthorizationErrorDomain), kAuthorizationCancelled, "cancelled"},
         false,
         1},
        {"conflict again on the retry", {conflict, conflict}, std::nullopt, false, 2},
        {"other failures are final",
         {Error{std::string(kServiceInstallErrorDomain), 2, "disk full"}},
         std::nullopt,
         false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installer.installs.clear();
        installer.removals.clear();
        installer.installResults = c.installs;
        installer.removalResult = c.removal;
        std::optional<std::pair<bool, std::optional<Error>>> result;
        client.installHelperWithCompletion(
            [&](bool ok, std::optional<Error> e) { result.emplace(ok, e); });
        queue.runPending();
        // The pause exists only after a removal that worked; the other rows must already have
        // their result at this point.
        if (installer.removals.size() == 1 && !c.removal) {
            EXPECT_FALSE(result);  // waits a second for the old unit to go
            // Time is virtual, so the check is exact: nothing after 999 ms, the retry at 1000 ms.
            queue.advance(999ms);
            EXPECT_FALSE(result);
            queue.advance(1ms);
        }
        ASSERT_TRUE(result);
        EXPECT_EQ(result->first, c.ok);
        EXPECT_EQ(installer.installs.size(), c.attempts);
        EXPECT_LE(installer.removals.size(), 1u);
        if (!c.ok) {
            ASSERT_TRUE(result->second);
            // The error handed back is that of the last install attempt. When the removal is not
            // authorised, this is the original conflict and not "cancelled".
            EXPECT_EQ(*result->second, c.installs.back().value_or(Error{}));
        }
    }
    // The log is shared by the rows, so these lines may come from any of them.
    EXPECT_TRUE(log.contains("Attempting to remove stale systemd registration..."));
    EXPECT_TRUE(log.contains("Stale registration removed, retrying service installation..."));
    EXPECT_TRUE(log.contains("Installing helper (attempt 2)..."));
}

// A helper reached through a given socket is managed by someone else: the client uses it and
// checks its version but must not touch the installer.
TEST_F(HelperClientTest, HelperGivenBySocketCountsAsInstalledAndIsNeverInstalled) {
    // No file exists at this helper path, so only the givenSocket flag can make the helper count
    // as installed.
    HelperClientSettings settings{dir.file("h.sock"), dir.file("no-such-helper"), "1"};
    settings.givenSocket = true;
    HelperClient given(queue, log, installer, settings);
    EXPECT_TRUE(given.isHelperInstalled());
    helper.setVersion("1");
    std::optional<std::pair<bool, std::optional<std::string>>> checked;
    given.checkHelperVersionWithCompletion(
        [&](bool needs, std::optional<std::string> v) { checked.emplace(needs, v); });
    ASSERT_TRUE(queue.pumpUntil([&] { return checked.has_value(); }));
    EXPECT_EQ(*checked, (std::pair<bool, std::optional<std::string>>{false, "1"}));

    // The outer optional says that the completion has run, the inner one holds its error. With a
    // single one, a completion without an error would look like none at all.
    std::optional<std::optional<Error>> installed;
    given.installHelperWithCompletion([&](bool ok, std::optional<Error> error) {
        EXPECT_FALSE(ok);
        installed = error;
    });
    ASSERT_TRUE(queue.pumpUntil([&] { return installed.has_value(); }));
    ASSERT_TRUE(*installed);
    EXPECT_NE((*installed)->message.find("--helper-socket"), std::string::npos);
    EXPECT_TRUE(installer.installs.empty());
    EXPECT_TRUE(installer.removals.empty());
}

// The domain and the code both count: 4098 in the connection domain and 4097 in another domain
// each keep their own message.
TEST(DescribeHelperErrorTest, ConnectionErrorsMeanTheServiceIsNotRunning) {
    EXPECT_EQ(DescribeHelperError(ipc::interruptedError()), kNotRunning);
    EXPECT_EQ(DescribeHelperError(ipc::invalidError()), kNotRunning);
    EXPECT_EQ(DescribeHelperError(Error{std::string(ipc::kConnectionErrorDomain), 4098, "other"}),
              "other");
    EXPECT_EQ(DescribeHelperError(Error{"elsewhere", 4097, "not ours"}), "not ours");
}
