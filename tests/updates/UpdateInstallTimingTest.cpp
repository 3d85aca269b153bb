// Installing while the tunnel is up: the controller asks the helper to disconnect and
// hands the package on once the tunnel is down, checking every 0.5 s, and after the
// 24th check anyway. The helper is the scripted one over a real socket; time is virtual.
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/RecordingMainWindow.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"
#include "tests/updates/UpdateTestSupport.h"
#include "tools/kova-devbackend/UpdatePackage.h"
#include "updates/FileDigest.h"
#include "updates/PackageStatement.h"

using namespace kova;
using namespace kova::test;

// Wires a real AppDelegate and HelperClient to scripted surroundings. Member order matters: app is
// declared last because it takes references and pointers to members above it, so it is built after
// them and destroyed before them. downloads likewise needs dir to exist already.
class UpdateInstallTimingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(helper.start());
        client.setDelegate(&app);
        ASSERT_TRUE(makeDirectories(downloads));
        // A package signed with the development key, served by the scripted source.
        devbackend::UpdatePackage package = devbackend::newerUpdatePackage();
        // sha256ForFile works on a path, so the content goes through a file first. The resulting
        // digest is used both in the signed statement and in the version record below, so the two
        // describe the same served bytes. A returned error means the write failed, hence
        // ASSERT_FALSE.
        ASSERT_FALSE(writeFileAtomically(dir.file("content"), package.content));
        PackageStatement statement{package.file, package.version,
                                   sha256ForFile(dir.file("content")).value_or("")};
        auto key = devbackend::developmentSigningKeyPem();
        ASSERT_TRUE(key.ok());
        auto signature = devbackend::signMessage(key.value(), statementText(statement));
        ASSERT_TRUE(signature.ok());
        source.versions = Json{
            {"linux",
             {{"version", package.version}, {"file", package.file}, {"sha256", statement.sha256}}}};
        source.files[package.file] = package.content;
        source.files[package.file + ".sig"] = signatureFileText(statement, signature.value());
        helper.setStalled(true);  // the disconnect request is never answered
    }

    // client is destroyed after app, so its delegate pointer is cleared while app still exists.
    void TearDown() override {
        client.setDelegate(nullptr);
        helper.releaseStalled();
    }

    // Verification done and the disconnect asked for; the hand-on is still waiting.
    void startInstallWhileConnected() {
        // The state is set directly, without a real connection, so that the install takes the path
        // that disconnects first. The alert answer is queued before the check starts, ready for
        // when the update is offered.
        app.connectionState = ConnectionState::Connected;
        alerts.pressNext(0);  // "Update"
        app.checkForUpdates();
        ASSERT_TRUE(queue.pumpUntil(
            [&] { return systemLog.contains("KOVA: Update verified, starting installation"); }));
        // The request travels over a socket, so the log line can appear before the helper has
        // counted it; hence the wait.
        ASSERT_TRUE(helper.waitFor([&] { return helper.disconnectRequests() == 1; }));
        EXPECT_EQ(window->messages.back().text, "Disconnecting to install update...");
    }

    TempDir dir;
    std::string downloads = dir.file("Downloads");
    WaitableQueue queue;
    MemoryUserDefaults defaults;
    RecordingLog systemLog;
    FakeStatusMenu menu;
    ScriptedAlerts alerts;
    FakeServiceInstaller serviceInstaller;
    FakeHelper helper{dir.file("h.sock")};
    HelperClient client{queue, systemLog, serviceInstaller,
                        HelperClientSettings{dir.file("h.sock"), dir.file("helper"), "1"}};
    ScriptedUpdateSource source{queue};
    RecordingInstaller installer;
    RecordingMainWindow* window = nullptr;
    AppDelegate app{[this] {
        AppPorts ports{
            .queue = queue,
            .defaults = defaults,
            .systemLog = systemLog,
            .statusMenu = menu,
            .alerts = alerts,
            .makeMainWindow = RecordingMainWindow::factoryInto(window),
            .dataHome = dir.path(),
            .helperClient = &client,
            .updateSource = &source,
            .packageInstaller = &installer,
            .downloadsFolder = [this] { return std::optional<std::string>(downloads); },
        };
        return ports;
    }()};
};

TEST_F(UpdateInstallTimingTest, ADisconnectThatNeverCompletesDelaysTheInstallerTwelveSeconds) {
    app.showMainWindow();
    startInstallWhileConnected();
    // Checks fall at 0.5 s, 1.0 s and so on, so 11.9 s takes in 23 of them, the last at 11.5 s.
    // None of these may hand the package on while the state is still Connected.
    queue.advanceSeconds(11.9);
    EXPECT_TRUE(installer.handedOn.empty());
    EXPECT_EQ(app.connectionState, ConnectionState::Connected);
    // This reaches 12.0 s, the 24th check (24 x 0.5 s), which goes ahead although the helper never
    // reported the tunnel down.
    queue.advanceSeconds(0.1);
    ASSERT_EQ(installer.handedOn.size(), 1u);
    EXPECT_EQ(window->messages.back().text, "Updating...");
}

TEST_F(UpdateInstallTimingTest, TheInstallerStartsAtTheFirstCheckAfterTheTunnelIsDown) {
    app.showMainWindow();
    startInstallWhileConnected();
    // 2.2 s lies between the checks at 2.0 s and 2.5 s, so the state changes while no check is
    // due.
    queue.advanceSeconds(2.2);
    helper.pushState(0);  // tunnel down at 2.2 s
    ASSERT_TRUE(
        queue.pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    // Learning that the tunnel is down does not itself start the installer; that is left to the
    // next timed check.
    EXPECT_TRUE(installer.handedOn.empty());
    queue.advanceSeconds(0.3);  // the check at 2.5 s
    EXPECT_EQ(installer.handedOn.size(), 1u);
}
