// The window's picture tour on virtual time: which moments it keeps, when it turns the
// switch off, and how it ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/VirtualMainQueue.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/ServerRecords.h"
#include "tests/support/TempDir.h"
#include "tests/ui/FakeWindowActions.h"
#include "ui/MainWindow.h"
#include "ui/ScreenshotTour.h"
#include "ui/ServerPicker.h"

namespace kova {
namespace {

using namespace std::chrono_literals;

class ScreenshotTourTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window = std::make_unique<MainWindow>(actions, queue, alerts,
                                              MainWindow::Options{.trayAvailable = false});
        window->show();
        window->updateProfileState(ProfileState::None);
    }

    void startTour(Duration limit = ScreenshotTour::kDefaultTimeLimit) {
        tour = std::make_unique<ScreenshotTour>(
            *window, queue, dir.file("shots"), out, [this](int status) { finished = status; },
            limit);
        ASSERT_FALSE(tour->start([this] { ++signIns; }));
    }

    void show(ConnectionState state) {
        actions.state = state;
        window->updateServiceState(state, Json::object());
    }

    // The saved files' names, in the order taken.
    std::vector<std::string> names() const {
        std::vector<std::string> list;
        for (const auto& path : tour->saved()) {
            list.push_back(std::filesystem::path(path).filename().string());
            EXPECT_TRUE(std::filesystem::file_size(path) > 0) << path;
        }
        return list;
    }

    test::TempDir dir;
    VirtualMainQueue queue;
    test::FakeWindowActions actions;
    test::ScriptedAlerts alerts;
    std::unique_ptr<MainWindow> window;
    std::ostringstream out;
    std::optional<int> finished;
    int signIns = 0;
    std::unique_ptr<ScreenshotTour> tour;
};

TEST_F(ScreenshotTourTest, EachMomentOnceThenPickerSwitchOffAndAFinishWithZero) {
    startTour();
    EXPECT_EQ(signIns, 0) << "signed in before the first picture";
    queue.runPending();
    EXPECT_EQ(signIns, 1);
    ASSERT_EQ(names(), std::vector<std::string>{"01-signed-out.png"});

    window->updateProfileState(ProfileState::Account);
    window->updateAvailableServers({test::record({{"id", 1}, {"host", "127.0.0.2"}}),
                                    test::record({{"id", 2}, {"host", "127.0.0.3"}})},
                                   1);
    queue.advance(1s);
    show(ConnectionState::Connecting);
    queue.advance(1s);
    show(ConnectionState::Connected);
    queue.advance(1s);
    // The first reading only sets the counters; the tour waits until they move.
    window->updateTrafficStats(0, 0);
    queue.advance(1s);
    EXPECT_EQ(names().size(), 4u);
    window->updateTrafficStats(0, 0);
    queue.advance(1s);
    EXPECT_EQ(names().size(), 4u) << "counters that did not move";
    window->updateTrafficStats(48 * 1024, 6 * 1024);
    queue.advance(400ms);
    ASSERT_NE(window->serverPicker(), nullptr);
    EXPECT_TRUE(window->serverPicker()->isShown());
    EXPECT_TRUE(actions.calls.empty() || actions.calls.back() != "disconnect");
    queue.advance(400ms);
    EXPECT_FALSE(window->serverPicker()->isShown());
    ASSERT_FALSE(actions.calls.empty());
    EXPECT_EQ(actions.calls.back(), "disconnect");
    EXPECT_FALSE(finished);

    show(ConnectionState::Disconnected);
    queue.advance(400ms);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(names(),
              (std::vector<std::string>{"01-signed-out.png", "02-signed-in.png",
                                        "03-connecting.png", "04-connected.png", "05-counters.png",
                                        "06-server-picker.png", "07-disconnected.png"}));
    for (const auto& path : tour->saved()) {
        EXPECT_NE(out.str().find("Screenshot: " + path + "\n"), std::string::npos) << path;
    }
    EXPECT_NE(out.str().find("Screenshots: 7 in " + dir.file("shots")), std::string::npos);
}

TEST_F(ScreenshotTourTest, PassingMomentsAreLeftOutAndBeingStuckEndsWithOneNamingTheLastMoment) {
    startTour(10s);
    window->updateProfileState(ProfileState::Account);
    queue.advance(1s);
    show(ConnectionState::Connecting);
    queue.advance(100ms);
    show(ConnectionState::Connected);
    queue.advance(1s);
    EXPECT_EQ(names(), (std::vector<std::string>{"01-signed-in.png", "02-connected.png"}));
    EXPECT_FALSE(finished);
    queue.advance(9s);
    EXPECT_EQ(finished, 1);
    EXPECT_NE(out.str().find("stopped after 10 s; the last moment reached was \"connected\""),
              std::string::npos)
        << out.str();
    // Nothing more once ended.
    show(ConnectionState::Disconnected);
    queue.advance(1s);
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(ScreenshotTourTest, ConnectionEndingByItselfEndsTheTourWithOne) {
    startTour();
    window->updateProfileState(ProfileState::Account);
    show(ConnectionState::Connected);
    queue.advance(1s);
    show(ConnectionState::Disconnected);
    queue.advance(1s);
    EXPECT_EQ(finished, 1);
    EXPECT_NE(out.str().find("the connection ended before the tour turned it off"),
              std::string::npos)
        << out.str();
}

}  // namespace
}  // namespace kova
