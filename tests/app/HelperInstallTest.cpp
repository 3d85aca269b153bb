/*
 * Drives the app's helper check, install, version and repair paths against a fake helper on a
 * socket, a scripted installer and scripted alerts. A test decides whether the helper file exists
 * and how the fake helper behaves, calls into the app, then reads the outcome from log lines,
 * alerts, menu state and request counts. Timeouts and retry delays run on the queue's clock, which
 * the tests move with advance, while socket traffic takes real time and is waited for with
 * pumpUntil or waitFor. A request therefore has to be seen arriving before the clock is moved past
 * its timeout.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/AppDelegate.h"
#include "core/Files.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/RecordingMainWindow.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"

using namespace kova;
using namespace std::chrono_literals;

namespace {

// The fake helper is already started when a test body begins, but the helper file is absent; a
// test that wants an installed helper calls placeHelperFile first.
class HelperInstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(helper.start());
        app.cachedIdentity = Json::object();  // something to connect with
        app.showMainWindow();
    }

    // The write returns an error or nothing, so false means success.
    void placeHelperFile() { ASSERT_FALSE(writeFileAtomically(helperFile, "#!/bin/true\n", 0755)); }
    // Matches whole lines, prefix included, and counts over everything logged since the log was
    // last cleared.
    int count(const std::string& line) const {
        auto lines = systemLog.lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    // Ready alone is not enough: the leftover tunnel must also have been asked to go, and one of
    // two lines must say how the helper was accepted, by its version or by a fresh install. The
    // counts are never reset here, so a second call in one test could be satisfied by the first
    // round.
    bool waitReady() {
        return queue.pumpUntil([&] {
            return app.helperReady && helper.disconnectRequests() > 0 &&
                   count("KOVA: Helper version OK: 1") +
                           count("KOVA: Helper installed successfully") >
                       0;
        });
    }
    std::vector<std::string> alertTitles() const {
        std::vector<std::string> titles;
        for (const auto& a : alerts.shown) titles.push_back(a.title);
        return titles;
    }

    // Declaration order matters, since members are built downwards and destroyed upwards: the
    // paths come from dir, the client is given queue, log and installer, and app comes last
    // because it is handed the others and must be gone before they are.
    test::TempDir dir;
    std::string helperFile = dir.file("net.kova.helper");
    test::WaitableQueue queue;
    MemoryUserDefaults defaults;
    RecordingLog systemLog;
    test::FakeStatusMenu menu;
    test::ScriptedAlerts alerts;
    test::FakeServiceInstaller installer;
    test::FakeHelper helper{dir.file("h.sock")};
    HelperClient client{queue, systemLog, installer,
                        HelperClientSettings{dir.file("h.sock"), helperFile, "1"}};
    test::RecordingMainWindow* window = nullptr;
    AppDelegate app{AppPorts{
        .queue = queue,
        .defaults = defaults,
        .systemLog = systemLog,
        .statusMenu = menu,
        .alerts = alerts,
        .makeMainWindow = test::RecordingMainWindow::factoryInto(window),
        .dataHome = dir.path(),
        .helperClient = &client,
    }};
};

void expectUnavailable(const AppDelegate& app, const test::FakeStatusMenu& menu,
                       const test::RecordingMainWindow& window) {
    EXPECT_FALSE(app.helperReady);
    EXPECT_FALSE(menu.items.at(MenuItem::Connect).enabled);
    // Stops here on an empty list, because back() on an empty vector is undefined.
    ASSERT_FALSE(window.messages.empty());
    EXPECT_EQ(window.messages.back().text, "VPN service is not running");
    EXPECT_EQ(window.messages.back().kind, MessageKind::Red);
}

}  // namespace

TEST_F(HelperInstallTest, MissingHelperIsOfferedForInstallWithoutAVersionRequest) {
    struct Case {
        const char* name;
        int button;
        std::optional<Error> installResult;
        bool ready;
        const char* logLine;
    };
    // Button 0 is "Install" and 1 is "Cancel". The log is not cleared between cases, so each
    // logLine must be unique in this table for the count of 1 to hold. The successful case runs
    // first, which makes the later two also prove that a ready helper becomes unavailable again.
    const Case cases[] = {
        {"installed", 0, std::nullopt, true, "KOVA: Helper installed successfully"},
        {"cancelled", 1, std::nullopt, false, "KOVA: Helper installation cancelled"},
        {"password dialog dismissed", 0,
         Error{std::string(kAuthorizationErrorDomain), kAuthorizationCancelled,
               "The administrator password request was dismissed."},
         false,
         "KOVA: Helper installation failed: The administrator password request was dismissed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.shown.clear();
        alerts.pressNext(c.button);
        // Assigned rather than appended, so a result the cancelled case never used cannot reach
        // the next one.
        installer.installResults = {c.installResult};
        app.checkAndInstallHelper();
        ASSERT_FALSE(alerts.shown.empty());
        EXPECT_EQ(alerts.shown[0].title, "Helper Required");
        EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Install", "Cancel"}));
        EXPECT_TRUE(systemLog.contains("KOVA: Helper not installed, requesting installation..."));
        if (c.ready) {
            ASSERT_TRUE(waitReady());
            EXPECT_TRUE(menu.items.at(MenuItem::Connect).enabled);
        } else {
            queue.runPending();
            expectUnavailable(app, menu, *window);
        }
        EXPECT_EQ(count(c.logLine), 1);
        // Only a failed install raises a second alert; cancelling ends after the question.
        if (c.installResult) {
            EXPECT_EQ(alertTitles(),
                      (std::vector<std::string>{"Helper Required", "Helper Installation Failed"}));
            EXPECT_EQ(alerts.shown[1].text, c.installResult->message);
        }
    }
    EXPECT_EQ(helper.versionRequests(), 0);
}

// The client expects version "1" and the helper keeps answering "0", before and after the
// reinstall.
TEST_F(HelperInstallTest, DifferingVersionIsReinstalledOnceAndThenAccepted) {
    placeHelperFile();
    helper.setVersion("0");
    app.checkAndInstallHelper();
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(count("KOVA: Helper version differs (installed: 0), reinstalling"), 1);
    EXPECT_EQ(installer.installs.size(), 1u);
    EXPECT_TRUE(app.helperReinstallTried);

    // The reinstalled helper still reports the old version: accepted, not reinstalled.
    app.helperReady = false;
    app.verifyHelperReadyWithRetries(5, [] { ADD_FAILURE() << "no failure expected"; });
    ASSERT_TRUE(queue.pumpUntil([&] { return app.helperReady; }));
    EXPECT_EQ(count("KOVA: Helper version OK: 0"), 1);
    // One mismatch from the first check, which led to the reinstall, and one from the second,
    // which was accepted because helperReinstallTried was already set.
    EXPECT_EQ(count("Helper version mismatch: installed=0, expected=1"), 2);
    EXPECT_EQ(installer.installs.size(), 1u);
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"Helper Required"});
}

TEST_F(HelperInstallTest, AVersionReplyAfterTheTimeoutHasNoEffect) {
    placeHelperFile();
    helper.setStalled(true);
    int failures = 0;
    // Zero retries means a single request, so its timeout is reported as the failure straight
    // away.
    app.verifyHelperReadyWithRetries(0, [&] { ++failures; });
    ASSERT_TRUE(helper.waitFor([&] { return helper.versionRequests() == 1; }));
    // The limit is 2000 ms: at 1999 nothing has failed, and one more millisecond fails the check.
    queue.advance(1999ms);
    EXPECT_EQ(failures, 0);
    queue.advance(1ms);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(count("Helper version check timed out"), 1);

    helper.releaseStalled();
    // Replies on one connection arrive in order: once this one is back, so is the late one.
    std::atomic<bool> statusBack{false};
    client.getStatusWithCompletion([&](std::string, Json) { statusBack = true; });
    ASSERT_TRUE(queue.pumpUntil([&] { return statusBack.load(); }));
    // Leaves ample time for a late reply or a stray retry to change something before the final
    // checks.
    queue.advanceSeconds(10);
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(app.helperReady);
    EXPECT_FALSE(systemLog.contains("Helper version OK"));
}

TEST_F(HelperInstallTest, SilentHelperIsAskedSixTimesOneSecondApartBeforeTheRepairDialog) {
    placeHelperFile();
    helper.setStalled(true);
    // Scripted up front because the dialog opens from inside a later advance call.
    alerts.pressNext(1);  // "Later"
    app.checkAndInstallHelper();
    // Each round takes 3 s: 2 s until the check times out, then a 1 s pause split into 999 ms,
    // where no new request may exist, and the last 1 ms, which sends it. One first request plus
    // five retries makes six, so the sixth timeout brings the dialog and there is no pause to step
    // through.
    for (int asked = 1; asked <= 6; ++asked) {
        SCOPED_TRACE(asked);
        ASSERT_TRUE(helper.waitFor([&] { return helper.versionRequests() == asked; }));
        queue.advance(2s);  // this check times out
        if (asked == 6) break;
        queue.advance(999ms);
        // Calls on one connection are sent in order: a status request that has
        // arrived proves no further version request went out before it.
        const int statuses = helper.statusRequests();
        client.getStatusWithCompletion([](std::string, Json) {});
        ASSERT_TRUE(helper.waitFor([&] { return helper.statusRequests() == statuses + 1; }));
        EXPECT_EQ(helper.versionRequests(), asked);
        EXPECT_TRUE(alerts.shown.empty());
        queue.advance(1ms);
    }
    EXPECT_EQ(count("KOVA: Helper not responding yet, retrying..."), 5);
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"VPN Service Not Running"});
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Repair", "Later"}));
    EXPECT_EQ(count("KOVA: Helper not responding after retries — offering repair"), 1);
    EXPECT_EQ(count("KOVA: Helper repair postponed"), 1);
    expectUnavailable(app, menu, *window);
}

TEST_F(HelperInstallTest, HelperThatIsNotRunningIsRetriedEverySecond) {
    placeHelperFile();
    helper.die();
    alerts.pressNext(1);
    app.checkAndInstallHelper();
    for (int retried = 1; retried <= 5; ++retried) {
        // A dead helper fails through the socket instead of the 2 s timeout, so only the 1 s pause
        // is stepped on the clock; the failure itself has to be pumped for.
        ASSERT_TRUE(queue.pumpUntil(
            [&] { return count("KOVA: Helper not responding yet, retrying...") == retried; }));
        EXPECT_TRUE(alerts.shown.empty());
        queue.advance(1s);
    }
    ASSERT_TRUE(queue.pumpUntil([&] { return !alerts.shown.empty(); }));
    EXPECT_EQ(alerts.shown[0].title, "VPN Service Not Running");
    // The first attempt and five retries each log one socket error.
    EXPECT_EQ(count("Helper socket error: The connection to the service was invalidated."), 6);
}

TEST_F(HelperInstallTest, RepairOutcomes) {
    placeHelperFile();
    struct Case {
        const char* name;
        int button;
        std::optional<Error> installResult;
        bool helperAnswers;
        bool ready;
        std::vector<std::string> titles;
        const char* logLine;
    };
    // The silent case comes last because it kills the helper. Both failures show the user the same
    // fixed text; the installer's own message goes to the log line.
    const Case cases[] = {
        {"postponed",
         1,
         std::nullopt,
         true,
         false,
         {"VPN Service Not Running"},
         "KOVA: Helper repair postponed"},
        {"not authorised",
         0,
         Error{std::string(kAuthorizationErrorDomain), kAuthorizationDenied, "Not authorised."},
         true,
         false,
         {"VPN Service Not Running", "Repair Failed"},
         "KOVA: Helper repair failed: Not authorised."},
        {"re-registered and answering",
         0,
         std::nullopt,
         true,
         true,
         {"VPN Service Not Running"},
         "KOVA: Helper re-registered, verifying..."},
        {"re-registered but still silent",
         0,
         std::nullopt,
         false,
         false,
         {"VPN Service Not Running", "Repair Failed"},
         "KOVA: Helper still not responding after repair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.shown.clear();
        systemLog.clear();
        // Cleared by hand so that a ready result can only come from this case's repair.
        app.helperReady = false;
        if (c.helperAnswers) {
            ASSERT_TRUE(helper.start());
        } else {
            helper.die();
        }
        alerts.pressNext(c.button);
        installer.installResults = {c.installResult};
        app.repairUnresponsiveHelper();
        if (c.ready) {
            ASSERT_TRUE(queue.pumpUntil([&] { return app.helperReady; }));
        } else if (!c.helperAnswers) {
            // Each round gives the socket failure up to 200 ms to arrive, then steps over one
            // retry pause. The pumpUntil result is ignored because early rounds are expected to
            // run out; the bound of six makes a missing alert fail below instead of looping
            // forever.
            for (int i = 0; i < 6 && alerts.shown.size() < 2; ++i) {
                queue.pumpUntil([&] { return alerts.shown.size() == 2; }, 200ms);
                queue.advance(1s);
            }
        } else {
            queue.runPending();
        }
        EXPECT_EQ(alertTitles(), c.titles);
        EXPECT_EQ(count(c.logLine), 1);
        EXPECT_EQ(app.helperReady, c.ready);
        if (c.titles.size() == 2) {
            EXPECT_EQ(alerts.shown[1].text,
                      "The VPN service could not be started. Reinstalling KOVA will fix it.");
            EXPECT_EQ(alerts.shown[1].buttons, std::vector<std::string>{"OK"});
        }
    }
}

TEST_F(HelperInstallTest, ReadyHelperClearsLeftoverTunnelThenSettlesDisconnected) {
    placeHelperFile();
    // Pretends a tunnel outlived an earlier run, so the disconnect request and the settled state
    // below have something to clear.
    app.connectionState = ConnectionState::Connected;
    app.checkAndInstallHelper();
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(
        queue.pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_EQ(helper.disconnectRequests(), 1);
    EXPECT_TRUE(menu.items.at(MenuItem::Connect).enabled);
    EXPECT_TRUE(alerts.shown.empty());
}
