// The scripted helper as the application meets it: the real helper client over a real
// Unix socket, with the helper's timeline on virtual time.
#include <gtest/gtest.h>

#include <optional>

#include "app/HelperClient.h"
#include "core/Files.h"
#include "kova/BuildSettings.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"
#include "tools/kova-scripted-helper/ScriptedHelper.h"
#include "tools/kova-scripted-helper/ScriptedHelperArguments.h"

using namespace kova;
using namespace std::chrono_literals;

namespace {

// Drives a scripted helper through the application's own client and checks what comes back. Client
// and helper share one queue whose clock the tests move by hand, so a tunnel's delay is crossed
// with advance() and not by sleeping. A request goes out through the fixture's wrappers, its
// completion is posted to the queue, and pumping lets the helper answer and the completion land.
// State changes travel separately, through the delegate, and pile up in arrival order for the
// tests to index. Argument parsing is checked on its own, without a socket.
struct Reports final : HelperClientDelegate {
    void helperClient(HelperClient&, int state, const Json& info) override {
        states.emplace_back(state, info);
    }
    void helperClientConnectionLost(HelperClient&) override {}
    void helperClientConnectionRestored(HelperClient&) override {}
    std::vector<std::pair<int, Json>> states;
};

class ScriptedHelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The client is given this path as its installed helper, so an executable file is put
        // there before the first request. A true result would be an error, hence ASSERT_FALSE.
        ASSERT_FALSE(writeFileAtomically(dir.file("net.kova.helper"), "#!/bin/true\n", 0755));
        ASSERT_FALSE(helper.start());
        client.setDelegate(&reports);
    }

    // Completions arrive on the client's reply thread; they hop to the queue, which
    // the test pumps so that the helper (on the same queue) can answer.
    template <class T>
    T pumped(std::optional<T>& slot) {
        // A wait that ends without an answer fails the test but does not stop it; value_or then
        // hands back a default T in place of the empty slot.
        EXPECT_TRUE(queue.pumpUntil([&] { return slot.has_value(); }));
        return slot.value_or(T{});
    }

    HelperConnectReply connect(const std::string& config, int splitMode,
                               std::vector<std::string> cidrs = {}) {
        std::optional<HelperConnectReply> slot;
        // The reply is copied into the posted task because that task runs after the callback has
        // returned; slot is captured by reference and filled while pumped() waits in this frame.
        client.connectWithConfig(
            config, std::nullopt, std::nullopt, splitMode, cidrs,
            [&](HelperConnectReply reply) { queue.post([&, reply] { slot.emplace(reply); }); });
        return pumped(slot);
    }

    std::pair<std::string, Json> status() {
        std::optional<std::pair<std::string, Json>> slot;
        client.getStatusWithCompletion(
            [&](std::string s, Json info) { queue.post([&, s, info] { slot.emplace(s, info); }); });
        return pumped(slot);
    }

    bool disconnect() {
        std::optional<bool> slot;
        client.disconnectWithCompletion([&](bool ok) { queue.post([&, ok] { slot = ok; }); });
        return pumped(slot);
    }

    void waitForReports(std::size_t count) {
        EXPECT_TRUE(queue.pumpUntil([&] { return reports.states.size() >= count; }))
            << "reports so far: " << reports.states.size();
    }

    // Runs while the fixture is still being built, as helper's initializer calls it. It may
    // therefore use dir, declared earlier, but no member declared after helper.
    ScriptedHelperOptions options() {
        ScriptedHelperOptions o;
        o.socketPath = dir.file("helper.sock");
        return o;
    }

    // Declaration order matters: members are built top to bottom and destroyed in reverse. The
    // directory, queue and log come first because helper and client are built from them.
    test::TempDir dir;
    test::WaitableQueue queue;
    RecordingLog log;
    ScriptedHelper helper{queue, log, options()};
    test::FakeServiceInstaller installer;
    HelperClient client{queue, log, installer,
                        HelperClientSettings{dir.file("helper.sock"), dir.file("net.kova.helper"),
                                             std::string(build::kBuildNumber)}};
    Reports reports;
};

const char* const kConfig = "client\ndev tun\nremote 127.0.0.2 1194 udp\nremote 127.0.0.3 443\n";

TEST_F(ScriptedHelperTest, AnswersTheVersionCheckWithThisBuild) {
    std::optional<std::pair<bool, std::optional<std::string>>> slot;
    client.checkHelperVersionWithCompletion([&](bool needsInstall, std::optional<std::string> v) {
        queue.post([&, needsInstall, v] { slot.emplace(needsInstall, v); });
    });
    const auto [needsInstall, version] = pumped(slot);
    EXPECT_FALSE(needsInstall);
    EXPECT_EQ(version, std::string(build::kBuildNumber));
    EXPECT_TRUE(installer.installs.empty());
}

TEST_F(ScriptedHelperTest, TunnelComesUpAfterTheDelayWithMovingCountersAndGoesDownOnce) {
    EXPECT_EQ(status().first, "Disconnected");

    const auto [ok, message, refused] = connect(kConfig, 0);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(message);
    waitForReports(1);
    EXPECT_EQ(reports.states[0].first, 1);
    EXPECT_EQ(status().first, "Connecting");

    // The tunnel is due 1500 ms after the connect: at 1400 ms there is still just the Connecting
    // report, and the further 100 ms reach the mark exactly.
    queue.advance(1400ms);
    EXPECT_EQ(reports.states.size(), 1u) << "up before its time";
    queue.advance(100ms);
    waitForReports(2);
    ASSERT_EQ(reports.states[1].first, 2);
    const Json& up = reports.states[1].second;
    EXPECT_EQ(up.value("endpoint", ""), "127.0.0.2");
    EXPECT_EQ(up.value("routes", ""),
              "0.0.0.0/1 via VPN\n128.0.0.0/1 via VPN\n::/1 via VPN\n8000::/1 via VPN");

    auto [connected, first] = status();
    EXPECT_EQ(connected, "Connected");
    queue.advance(2s);
    const Json later = status().second;
    for (const char* key : {"bytesReceived", "bytesSent"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(later[key].is_number_unsigned());
        EXPECT_GT(later[key].get<std::uint64_t>(), first[key].get<std::uint64_t>());
    }

    EXPECT_TRUE(disconnect());
    waitForReports(3);
    EXPECT_EQ(reports.states[2].first, 0);
    const auto [down, frozen] = status();
    EXPECT_EQ(down, "Disconnected");
    queue.advance(5s);
    EXPECT_EQ(status().second, frozen) << "counters moved without a tunnel";

    // Nothing is up: a second disconnect is answered without another report.
    EXPECT_TRUE(disconnect());
    queue.advance(5s);
    // The round trip pumps the queue after the time jump, giving a stray report the chance to
    // arrive before the count is read.
    status();
    EXPECT_EQ(reports.states.size(), 3u);
}

TEST_F(ScriptedHelperTest, SplitRoutesAreReportedAndANewConnectReplacesTheTunnelSilently) {
    // Clock of this test: the first connect, at 0, would be up at 1500 ms; the second, at 1000 ms,
    // is due at 2500 ms. The next full second ends at 2000 ms, past the first due time but short
    // of the second, and the last 500 ms reach it.
    ASSERT_TRUE(connect(kConfig, 2, {"10.1.0.0/16", "192.0.2.7/32"}).ok);
    queue.advance(1s);
    // Replaced half-way: the first tunnel's timer must not bring anything up. A listed
    // text that is no network costs its route only.
    ASSERT_TRUE(connect(kConfig, 1, {"198.51.100.0/24", "10.0.0.1/33"}).ok);
    waitForReports(2);
    queue.advance(1s);
    status();
    EXPECT_EQ(reports.states.size(), 2u);
    queue.advance(500ms);
    waitForReports(3);
    ASSERT_EQ(reports.states.size(), 3u);
    EXPECT_EQ(reports.states[0].first, 1);
    EXPECT_EQ(reports.states[1].first, 1);
    EXPECT_EQ(reports.states[2].first, 2);
    EXPECT_EQ(reports.states[2].second.value("routes", ""),
              "0.0.0.0/1 via VPN\n128.0.0.0/1 via VPN\n198.51.100.0/24 direct");
}

TEST_F(ScriptedHelperTest, WhatTheRealHelperRefusesIsRefusedWithItsReason) {
    const struct {
        const char* name;
        std::string config;
        int splitMode;
        std::vector<std::string> cidrs;
        const char* says;
    } rows[] = {
        {"no server", "client\ndev tun\n", 0, {}, "names no server (remote)"},
        {"option outside the allow-list",
         std::string(kConfig) + "up /bin/sh\n",
         0,
         {},
         "The VPN profile uses the option \"up\", which is not allowed"},
        {"credentials asked for",
         std::string(kConfig) + "auth-user-pass\n",
         0,
         {},
         "asks for a user name and password"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [ok, message, refused] = connect(row.config, row.splitMode, row.cidrs);
        EXPECT_FALSE(ok);
        // Refused for good: the application shows it at once and does not retry.
        EXPECT_TRUE(refused);
        EXPECT_NE(message.value_or("").find(row.says), std::string::npos) << message.value_or("");
    }
    // Far beyond the 1500 ms a tunnel takes, so a refused connect that had still armed the timer
    // would show up here.
    queue.advance(5s);
    EXPECT_EQ(status().first, "Disconnected");
    EXPECT_TRUE(reports.states.empty());
}

TEST(ScriptedHelperArgumentsTest, ValuesAndErrors) {
    const auto ok = parseScriptedHelperArguments(
        {"--socket", "/tmp/x/helper.sock", "--up-after", "0.25", "--version", "7"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value().options.socketPath, "/tmp/x/helper.sock");
    EXPECT_EQ(ok.value().options.upAfter, 250ms);
    EXPECT_EQ(ok.value().options.version, "7");

    struct Bad {
        std::vector<std::string> args;
        const char* says;
    };
    // 61 and -1 lie just outside the accepted range, and 1e3 shows that exponent notation is
    // turned down with the same message.
    for (const Bad& bad : std::vector<Bad>{
             {{}, "--socket PATH is required"},
             {{"--socket"}, "missing value after --socket"},
             {{"--socket", "/s", "--up-after", "61"}, "from 0 to 60"},
             {{"--socket", "/s", "--up-after", "-1"}, "from 0 to 60"},
             {{"--socket", "/s", "--up-after", "1e3"}, "from 0 to 60"},
             {{"--socket", "/s", "stray"}, "unexpected word \"stray\""},
             {{"--socket", "/s", "--fast"}, "unknown option --fast"},
         }) {
        SCOPED_TRACE(bad.says);
        const auto parsed = parseScriptedHelperArguments(bad.args);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code, 2);
        EXPECT_NE(parsed.error().message.find(bad.says), std::string::npos)
            << parsed.error().message;
    }
}

}  // namespace
