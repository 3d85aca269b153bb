/*
 * Checks where a log line and a connection status end up, depending on whether the main window
 * exists yet. The fixture builds the application object over recording doubles, so a test calls it
 * and then compares the system log with what the window received.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/AppDelegate.h"
#include "core/VirtualMainQueue.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/RecordingMainWindow.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/TempDir.h"

using namespace kova;

class AppDelegateLogTest : public ::testing::Test {
  protected:
    test::TempDir home;
    VirtualMainQueue queue;
    MemoryUserDefaults defaults;
    RecordingLog systemLog;
    test::FakeStatusMenu menu;
    test::ScriptedAlerts alerts;
    test::RecordingMainWindow* window = nullptr;
    // Members are built in declaration order, so what the ports refer to has to stay declared
    // above app.
    AppDelegate app{AppPorts{
        .queue = queue,
        .defaults = defaults,
        .systemLog = systemLog,
        .statusMenu = menu,
        .alerts = alerts,
        .makeMainWindow = test::RecordingMainWindow::factoryInto(window),
        .dataHome = home.path(),
    }};
};

TEST_F(AppDelegateLogTest, LinesBeforeTheWindowReachOnlyTheSystemLog) {
    app.appendLog("early");
    app.showMainWindow();
    app.appendLog("later");
    EXPECT_EQ(systemLog.lines(), (std::vector<std::string>{"KOVA: early", "KOVA: later"}));
    // The window gets no replay: "early" stays in the system log alone.
    EXPECT_EQ(window->logLines(), (std::vector<std::string>{"later"}));
}

TEST_F(AppDelegateLogTest, ConnectionStatusIsLoggedAndShownPlain) {
    app.setConnectionStatus("no window yet");
    app.showMainWindow();
    app.setConnectionStatus("Connecting...");
    // The first status came before the window existed, so one message is expected, not two.
    ASSERT_EQ(window->messages.size(), 1u);
    EXPECT_EQ(window->messages[0].text, "Connecting...");
    EXPECT_EQ(window->messages[0].kind, MessageKind::Plain);
    EXPECT_TRUE(systemLog.contains("KOVA: no window yet"));
}

TEST_F(AppDelegateLogTest, WindowIsCreatedOnceAndLoggingWorksFromAnyThread) {
    app.showMainWindow();
    auto* first = window;
    app.showMainWindow();
    EXPECT_EQ(window, first);
    EXPECT_EQ(first->windowShown, 2);
    std::thread t([&] { app.appendLog("from worker"); });
    // The join ensures the worker's call has returned before the window's log is read.
    t.join();
    EXPECT_TRUE(first->logContains("from worker"));
}
